// Fits a stored document to the editor's schema. Older saves hold nodes the
// schema would refuse (an empty list item, text straight inside a quote, a
// paragraph holding an image); loading them as they are would throw or
// break editing later. Here every node is rebuilt so that it fits: inline
// runs in a block container get a paragraph, missing required children
// are filled in, wrappers are added where the schema names one (a list
// item around a paragraph in a list), and a textblock is split around a
// block inside it. Text is never dropped.
import { Fragment, Mark } from '@tiptap/pm/model'

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

function create(type, attrs, content, marks) {
  try {
    return type.create(attrs, content, marks)
  } catch {
    // An attribute the schema refuses falls back to the defaults.
    return type.create(null, content, marks)
  }
}

// The parent keeps only the marks it allows on a child.
function allowedMarks(parent, node) {
  const marks = node.marks.filter((m) => parent.allowsMarkType(m.type))
  return marks.length === node.marks.length ? node : node.mark(marks)
}

export function fitToSchema(json, schema) {
  const paragraph = schema.nodes.paragraph
  const hardBreak = schema.nodes.hardBreak

  function markSet(list) {
    let set = Mark.none
    for (const m of Array.isArray(list) ? list : []) {
      const type = isObject(m) && schema.marks[m.type]
      if (!type) continue
      try {
        set = type.create(m.attrs).addToSet(set)
      } catch {
        set = type.create(null).addToSet(set)
      }
    }
    return set
  }

  function build(node) {
    if (!isObject(node)) return []
    if (node.type === 'text') {
      return typeof node.text === 'string' && node.text !== '' ? [schema.text(node.text, markSet(node.marks))] : []
    }
    const children = (Array.isArray(node.content) ? node.content : []).flatMap(build)
    const type = schema.nodes[node.type]
    if (!type) return children
    return fit(type, node.attrs, children, markSet(node.marks))
  }

  // An inline node where `type` cannot hold it: as text, when it has any.
  function asText(type, node) {
    if (type.contentMatch.matchType(node.type)) return [allowedMarks(type, node)]
    const text = node.type === hardBreak ? '\n' : node.textContent
    if (text === '' || !type.contentMatch.matchType(schema.nodes.text)) return []
    return [allowedMarks(type, schema.text(text, node.marks))]
  }

  // A textblock: inline children stay, a textblock child gives its inline
  // content (after a line break), any other block ends the run and stands
  // beside it.
  function fitTextblock(type, attrs, kids, marks) {
    const out = []
    let run = []
    const flush = (force) => {
      if (run.length > 0 || force) out.push(create(type, attrs, Fragment.fromArray(run), marks))
      run = []
    }
    const separate = () => {
      if (run.length === 0) return
      run.push(...(hardBreak ? asText(type, hardBreak.create()) : asText(type, schema.text('\n'))))
    }
    for (const kid of kids) {
      if (kid.isInline) {
        run.push(...asText(type, kid))
      } else if (kid.isTextblock) {
        separate()
        kid.forEach((c) => run.push(...asText(type, c)))
      } else {
        flush(false)
        out.push(kid)
      }
    }
    flush(out.length === 0)
    return out
  }

  function fitContainer(type, attrs, kids, marks) {
    // Inline runs get a paragraph of their own.
    const blocks = []
    let run = []
    const flush = () => {
      if (run.length > 0) blocks.push(...fitTextblock(paragraph, null, run, Mark.none))
      run = []
    }
    for (const kid of kids) {
      if (kid.isInline) {
        run.push(kid)
      } else {
        flush()
        blocks.push(kid)
      }
    }
    flush()

    const out = []
    let match = type.contentMatch
    const place = (node) => {
      const child = allowedMarks(type, node)
      const next = match.matchType(child.type)
      if (next) {
        out.push(child)
        match = next
        return
      }
      const before = match.fillBefore(Fragment.from(child))
      if (before) {
        before.forEach((n) => out.push(n))
        out.push(child)
        match = match.matchFragment(before).matchType(child.type)
        return
      }
      const wrapping = match.findWrapping(child.type)
      if (wrapping) {
        let wrapped = child
        for (let i = wrapping.length - 1; i >= 0; i--) {
          wrapped = wrapping[i].createAndFill(null, wrapped) ?? create(wrapping[i], null, wrapped)
        }
        out.push(wrapped)
        match = match.matchType(wrapping[0])
        return
      }
      // It cannot stand here: its children take its place, or its text in
      // a paragraph.
      if (!child.isTextblock && child.childCount > 0) {
        child.forEach((c) => place(c))
      } else if (child.type !== paragraph && child.textContent !== '') {
        place(create(paragraph, null, schema.text(child.textContent)))
      }
    }
    blocks.forEach(place)
    const tail = match.fillBefore(Fragment.empty, true)
    if (tail) tail.forEach((n) => out.push(n))
    return [create(type, attrs, Fragment.fromArray(out), marks)]
  }

  function fit(type, attrs, kids, marks) {
    if (type.isLeaf) return [create(type, attrs, null, marks)]
    if (type.inlineContent) return fitTextblock(type, attrs, kids, marks)
    return fitContainer(type, attrs, kids, marks)
  }

  const top = schema.topNodeType
  const built = build(isObject(json) && json.type === top.name ? json : { type: top.name, content: [] })
  const doc = built.length === 1 && built[0].type === top ? built[0] : fitContainer(top, null, built, Mark.none)[0]
  return doc.toJSON()
}
