import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join, relative, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { setLocale } from '../../src/i18n/index.js'
import server from '../../src/i18n/server/zh.js'
import { englishTexts, serverText } from '../../src/server_texts.js'

function leaves(node, prefix = '') {
  return Object.entries(node).flatMap(([k, v]) => (v && typeof v === 'object' ? leaves(v, prefix + k + '.') : [[prefix + k, v]]))
}

// The Chinese texts the server sends; the keys of its English texts hold
// translations instead.
const english = new Set(Object.values(englishTexts).map((key) => key.replace(/^server\./, '')))
function texts(node) {
  return leaves(node)
    .filter(([key]) => !english.has(key))
    .map(([, text]) => text)
}

// The string literals of a C++ source that hold Chinese, adjacent literals
// joined as the compiler joins them, each with `before`: the code of its
// statement up to it, strings and comments left out.
function cjkLiterals(source) {
  const out = []
  let code = ''
  let open = null
  const close = () => {
    if (open && /[\u3400-\u9fff]/.test(open.text)) out.push({ text: open.text, before: open.before.trim() })
    open = null
  }
  const unescape = { n: '\n', t: '\t' }
  for (let i = 0; i < source.length; ) {
    if (source.startsWith('//', i)) {
      const end = source.indexOf('\n', i)
      i = end < 0 ? source.length : end
      continue
    }
    if (source.startsWith('/*', i)) {
      i = source.indexOf('*/', i) + 2
      continue
    }
    const raw = /^R"([^(\s]*)\(/.exec(source.slice(i, i + 20))
    if (raw || source[i] === '"') {
      let text = ''
      if (raw) {
        const end = source.indexOf(')' + raw[1] + '"', i)
        text = source.slice(i + raw[0].length, end)
        i = end + raw[1].length + 2
      } else {
        let j = i + 1
        for (; source[j] !== '"'; j++) {
          if (source[j] === '\\') text += unescape[source[++j]] ?? source[j]
          else text += source[j]
        }
        i = j + 1
      }
      if (open) open.text += text
      else open = { text, before: code }
      continue
    }
    const char = /^'(\\.|[^'\\])+'/.exec(source.slice(i, i + 8))
    if (char) {
      close()
      code += "''"
      i += char[0].length
      continue
    }
    const c = source[i++]
    if (!/\s/.test(c)) close()
    if (c === ';' || c === '{' || c === '}') code = ''
    else code += c
  }
  close()
  return out
}

describe('serverText', () => {
  beforeAll(() => setLocale('en'))
  afterAll(() => setLocale('zh'))

  it.each([
    ['原密码输入错误，校验失败', 'The current password is wrong.'],
    ['当前登录密码校验失败', 'The password is wrong.'],
    ["插件 'seo' 已启用", "Plugin 'seo' enabled"],
    ["插件 'seo' 已停用 (已自动级联停用依赖: a, b)", "Plugin 'seo' disabled (plugins that depend on it were disabled too: a, b)"],
    ["无法启用插件 'x'：缺失必要的前置依赖插件 'base'", "Plugin 'x' cannot be enabled: it needs the plugin 'base', which is missing"],
    ['本地媒体文件不存在', 'The media file does not exist'],
    ['当前运行环境为 darwin，无法直接修改 Linux 内核参数，可使用下方「生成/下载优化脚本」在目标 Linux 宿主机执行',
      'The server runs on darwin, where Linux kernel settings cannot be changed; generate or download the script below and run it on the Linux host'],
    ['min / default / max 自动调优范围', 'min / default / max range of automatic tuning'],
    ['认证与 SSH 日志 (auth.log)', 'Authentication and SSH log (auth.log)'],
    // Texts the server sends in English, with the entry it names after them.
    ['API key must be entered again for the changed endpoint: Profile One',
      'Enter the API key again for the changed endpoint: Profile One'],
    ['Profile IDs must be unique: p1', 'Each profile needs an ID of its own: p1'],
    // A known message keeps the cause the client added after it.
    ['当前登录密码校验失败: disk I/O error', 'The password is wrong.: disk I/O error'],
    // Anything else as the server sent it.
    ['HTTP 404', 'HTTP 404'],
    ['用户名或电子邮箱已存在', 'The user name or e-mail address already exists'],
    ['路径 /api/admin/x 与系统保留路由前缀 /api/admin 冲突', 'The path /api/admin/x clashes with the reserved route prefix /api/admin'],
    // A fixed text wrapped in another: both shown, the unknown cause as it came.
    ["启用插件 'seo' 失败: 插件 'base' 不存在", "Enabling plugin 'seo' failed: Plugin 'base' does not exist"],
    ['创建分类失败: UNIQUE constraint failed', 'Creating the category failed: UNIQUE constraint failed'],
    // Seeded AI profile names and notes.
    ['Gemini 3.1 Flash Lite (推荐)', 'Gemini 3.1 Flash Lite (recommended)'],
    ['DeepSeek 官方 API', 'DeepSeek official API'],
    ['15 RPM / 500 RPD (推荐使用)', '15 RPM / 500 RPD (recommended)'],
    ['某个未知的错误', '某个未知的错误'],
    ["插件 '' 已启用", "插件 '' 已启用"],
    ['', ''],
  ])('%s', (text, want) => {
    expect(serverText(text)).toBe(want)
  })

  it('shows the Chinese interface the server text itself', async () => {
    await setLocale('zh')
    try {
      for (const text of texts(server).filter((x) => !x.includes('{'))) expect(serverText(text)).toBe(text)
      expect(serverText("插件 'seo' 已卸载 (已自动停用依赖: a)")).toBe("插件 'seo' 已卸载 (已自动停用依赖: a)")
    } finally {
      await setLocale('en')
    }
  })

  it('shows an English server text in every language, the Chinese one included', async () => {
    const text = 'API key must be entered again for the changed endpoint'
    const shown = new Set()
    try {
      for (const lang of ['zh', 'en', 'ja', 'ko', 'de', 'fr', 'es']) {
        await setLocale(lang)
        shown.add(serverText(text))
        // Its Chinese is no text of the server's.
        expect(serverText('接口地址已变更，请重新填写 API 密钥'), lang).toBe('接口地址已变更，请重新填写 API 密钥')
      }
    } finally {
      await setLocale('en')
    }
    expect(shown.has(text)).toBe(false)
    expect(shown.size).toBe(7)
  })

  it('has each text in every other language, with the same parts filled in', async () => {
    const langs = ['en', 'ja', 'ko', 'de', 'fr', 'es']
    const mods = await Promise.all(langs.map((l) => import(`../../src/i18n/server/${l}.js`)))
    const zh = Object.fromEntries(leaves(server))
    const parts = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join()
    for (const [i, mod] of mods.entries()) {
      const own = Object.fromEntries(leaves(mod.default))
      expect(Object.keys(own).sort(), langs[i]).toEqual(Object.keys(zh).sort())
      for (const [key, text] of Object.entries(zh)) {
        expect(own[key], `${langs[i]} ${key}`).not.toBe(text)
        expect(parts(own[key]), `${langs[i]} ${key}`).toBe(parts(text))
      }
    }
  })

  // The tests run in web/admin of the repository.
  const root = resolve(process.cwd(), '..', '..')
  const sources = (dirs) => {
    const found = []
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name)
        if (statSync(path).isDirectory()) walk(path)
        else if (/\.(cpp|h)$/.test(name)) found.push({ file: relative(root, path), text: readFileSync(path, 'utf8') })
      }
    }
    for (const dir of dirs) walk(join(root, dir))
    return found
  }

  it('has no text the server no longer writes', () => {
    // Adjacent string literals are one text.
    const all = sources(['internal', 'router']).map((s) => s.text).join('\n').replace(/"\s*\n\s*"/g, '')
    // A text the server composes: each of its fixed Chinese runs; one that
    // heads a wrapped cause: followed by ": ".
    const unknown = texts(server).filter((text) =>
      text.includes('{')
        ? !text.match(/[\u3000-\u9fff\uff00-\uffef]+/g).every((run) => all.includes(run))
        : !all.includes(`"${text}"`) && !all.includes(`"${text}: `),
    )
    expect(unknown).toEqual([])
    expect(Object.keys(englishTexts).filter((text) => !all.includes(`"${text}"`))).toEqual([])
  })

  // Chinese literals of the server that never reach the app as a text to
  // show, each with why.
  const notShown = [
    { why: 'log lines', before: /\blog::/ },
    { why: 'words to the AI model', before: /[Pp]rompt|\bkRules\b/ },
    { why: 'languages named to the AI model', text: /^[A-Z][a-z]+( [A-Z][a-z]+)? \(/ },
    { why: 'the public site, not the app', file: /^internal\/web\/controllers\/front\/|^internal\/theme\// },
    { why: 'plain-text refusals to downloaders', before: /ctx\.text\(|kEmptyBanReason/ },
    { why: 'the generated kernel script', file: /kernel\.cpp$/, before: /^s \+=/ },
    { why: 'chart labels', file: /file_controller\.cpp$/, text: /^\{\}月$/ },
  ]
  const skipped = (lit) =>
    notShown.some((r) => (!r.file || r.file.test(lit.file)) && (!r.before || r.before.test(lit.before)) && (!r.text || r.text.test(lit.text)))

  it('knows every fixed text the server can answer', async () => {
    const literals = sources(['internal']).flatMap(({ file, text }) => cjkLiterals(text).map((l) => ({ file, ...l })))
    // The extraction finds the texts of the replies and errors.
    const found = new Set(literals.map((l) => l.text))
    for (const text of ['用户名或电子邮箱已存在', '该 API 路径已存在', "插件 '{}' 不存在", '创建分类失败: ']) expect(found).toContain(text)

    const zh = texts(server)
    const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
    const unknown = []
    await setLocale('en')
    for (const lit of literals.filter((l) => !skipped(l))) {
      // As it arrives: each "{}" filled in, a wrapped cause after ": ".
      const sample = lit.text.replace(/\{[^}]*\}/g, 'x1').replace(/%w/g, 'cause').replace(/: $/, ': cause')
      if (serverText(sample) !== sample) continue
      // A part the server joins into a longer text ("已启用" of a plugin's
      // confirmation) is found inside one of the table's texts.
      const part = new RegExp(lit.text.trim().split(/\{[^}]*\}/).map(escape).join('.+?'))
      if (zh.some((text) => part.test(text))) continue
      unknown.push(`${lit.file}: ${lit.text}`)
    }
    expect(unknown).toEqual([])
  })
})
