// The writing assistant in the post editor, its stream stubbed (the server
// does not serve it yet): the request it sends, the reply shown and
// applied without running its markup, errors in the panel, and reference
// images shrunk in the browser.
import { join } from 'node:path'

const STREAM = '**/api/admin/ai/writing/stream'
const REPLY =
  ': ping\r\ndata: {"text":"Hello "}\r\n\r\ndata: {"text":"<b>world</b><img src=x onerror=window.__pwned=1>"}\n\ndata: [DONE]\n\n'
// A drawing sent as it is.
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="20" height="10" fill="red"/></svg>'

export default async function (ctx) {
  const { check } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })

  // Each request takes the next answer; the bodies are kept.
  const answers = []
  const bodies = []
  await page.route(STREAM, (route) => {
    bodies.push(route.request().postDataJSON())
    route.fulfill(answers.shift())
  })
  const send = async (action) => {
    const sent = page.waitForResponse(STREAM)
    await page.click(`.writing-assistant [data-ai-action="${action}"]`)
    await sent
    await page.waitForSelector('.writing-assistant [data-action="send"]')
  }

  await page.goto(ctx.base + '/admin/posts/create')
  const canvas = page.locator('.ProseMirror')
  await canvas.waitFor()
  // The header's one toggle button opens the panel.
  await page.click('.editor-top button[aria-pressed]')
  await page.waitForSelector('.writing-assistant')
  await page.fill('input[name="title"]', 'Assistant draft')
  await canvas.click()
  await page.keyboard.type('The first paragraph.')
  await page.keyboard.press('Enter')
  await page.keyboard.type('The second paragraph.')

  // A reply streamed in pieces, shown and inserted below.
  answers.push({ status: 200, contentType: 'text/event-stream', body: REPLY })
  await send('continue')
  const first = bodies[0] || {}
  check(
    first.action === 'continue' &&
      first.lang === 'zh-CN' &&
      first.context_text === 'The first paragraph.\n\nThe second paragraph.' &&
      first.custom_prompt === '' &&
      Array.isArray(first.images) &&
      first.images.length === 0,
    'assistant: "continue" sends its action, the new post\'s language zh-CN (the site default), the blocks before the cursor as context and no images',
  )
  const reply = page.locator('.writing-assistant [data-assistant="reply"]')
  check((await reply.textContent()) === 'Hello world', 'assistant: the streamed reply is shown as it came')
  check(!(await reply.innerHTML()).includes('onerror'), "assistant: the reply's event handler is not in the panel")
  await page.click('.writing-assistant [data-apply="below"]')
  await page.waitForFunction(() => document.querySelector('.ProseMirror').innerText.includes('Hello world'))
  const blocks = await canvas.evaluate((pm) => [...pm.children].map((e) => (e.tagName === 'P' ? e.innerText : e.tagName)))
  check(
    blocks.slice(0, 4).join('|') === 'The first paragraph.|The second paragraph.|Hello world|IMG',
    `assistant: "insert below" puts the reply, text and image, after the current block (${blocks.join('|')})`,
  )
  check((await canvas.locator('b, strong').allInnerTexts()).includes('world'), 'assistant: the reply keeps its bold text in the canvas')
  // Every image has loaded or failed, so a handler would have run by now.
  await page.waitForFunction(() => [...document.querySelectorAll('.ProseMirror img, .writing-assistant img')].every((i) => i.complete))
  check(
    await page.evaluate(() => window.__pwned === undefined && !document.querySelector('[onerror]')),
    "assistant: the reply's onerror runs neither in the panel nor in the canvas",
  )
  await page.screenshot({ path: join(ctx.outDir, 'assistant.png'), fullPage: true })
  console.log('assistant screenshot: ' + join(ctx.outDir, 'assistant.png'))

  // An error line ends the reply and shows in the panel.
  answers.push({
    status: 200,
    contentType: 'text/event-stream',
    body: 'data: {"text":"Partial"}\n\ndata: {"error":"quota exceeded"}\n\ndata: {"text":" never"}\n\n',
  })
  await canvas.locator('p', { hasText: 'Hello world' }).click()
  await send('polish')
  const error = page.locator('.writing-assistant [data-assistant="error"]')
  check((await error.textContent()) === 'quota exceeded', 'assistant: an error line shows its message in the panel')
  check(bodies[1]?.context_text === 'Hello world', `assistant: "polish" sends the current block only (${JSON.stringify(bodies[1]?.context_text)})`)

  // A failed status.
  answers.push({ status: 500, contentType: 'application/json', body: JSON.stringify({ code: 500, message: 'upstream down' }) })
  await send('summarize')
  const failed = (await error.textContent()) || ''
  check(failed === 'AI request failed (500): upstream down', `assistant: a 500 shows "AI request failed (500): …" (${failed})`)

  // Reference images: a wide PNG uploaded is scaled to 1024 wide and sent
  // as WebP; a pasted SVG goes as it is.
  const png = await page.evaluate(() => {
    const c = document.createElement('canvas')
    c.width = 2048
    c.height = 256
    const g = c.getContext('2d')
    g.fillStyle = '#3a6'
    g.fillRect(0, 0, 2048, 256)
    return c.toDataURL('image/png').split(',')[1]
  })
  await page.setInputFiles('.writing-assistant input[type="file"]', { name: 'wide.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') })
  await page.waitForSelector('.writing-assistant .thumbs li:nth-child(1) img')
  await page.evaluate((svg) => {
    const data = new DataTransfer()
    data.items.add(new File([svg], 'drawing.svg', { type: 'image/svg+xml' }))
    document.querySelector('.writing-assistant textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }))
  }, SVG)
  await page.waitForSelector('.writing-assistant .thumbs li:nth-child(2) img')
  answers.push({ status: 200, contentType: 'text/event-stream', body: 'data: [DONE]\n\n' })
  await send('expand')
  const images = bodies[3]?.images || []
  const sizes = await page.evaluate(async (list) => {
    const out = []
    for (const { mime_type, data } of list) {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0))
      const bitmap = await createImageBitmap(new Blob([bytes], { type: mime_type })).catch(() => null)
      out.push(bitmap ? `${bitmap.width}x${bitmap.height}` : 'unreadable')
    }
    return out
  }, images)
  check(
    images.length === 2 && images[0].mime_type === 'image/webp' && sizes[0] === '1024x128',
    `assistant: an uploaded 2048×256 PNG is sent as WebP scaled to 1024×128 (${images[0]?.mime_type} ${sizes[0]})`,
  )
  check(
    images[1]?.mime_type === 'image/svg+xml' && Buffer.from(images[1].data, 'base64').toString() === SVG,
    'assistant: a pasted SVG is sent as it is, base64 without a data: prefix',
  )
  await page.click('.writing-assistant .thumbs li:nth-child(1) .remove')
  check((await page.locator('.writing-assistant .thumbs li').count()) === 1, 'assistant: a reference image can be removed')

  // A plain-text reply to "rewrite_all" replaces the article after a
  // confirmation, its lines as blocks.
  answers.push({ status: 200, contentType: 'text/event-stream', body: 'data: {"text":"# New title\\nOnly a < b"}\n\ndata: [DONE]\n\n' })
  await send('rewrite_all')
  check(
    bodies[4]?.context_text === 'Assistant draft\n\nThe first paragraph.\n\nThe second paragraph.\n\nHello world\n\n<img src="" alt="">',
    `assistant: "rewrite_all" sends the title and every block, an image as a tag with its unsafe src emptied (${JSON.stringify(bodies[4]?.context_text)})`,
  )
  await page.click('.writing-assistant [data-apply="article"]')
  await page.click('.dialog .btn.primary')
  await page.waitForFunction(() => document.querySelector('.ProseMirror h1')?.innerText === 'New title')
  const rewritten = await canvas.evaluate((pm) => [...pm.children].map((e) => e.tagName + ':' + e.innerText))
  check(rewritten.join('|') === 'H1:New title|P:Only a < b', `assistant: "replace article" leaves the reply's lines as blocks, text escaped (${rewritten.join('|')})`)

  // Markup that the editor would read as a block of raw HTML is not taken
  // from a reply.
  answers.push({
    status: 200,
    contentType: 'text/event-stream',
    body: 'data: ' + JSON.stringify({ text: '<p>safe</p><div data-type="htmlBlock" data-html="<img src=x onerror=window.__pwned=2>"></div>' }) + '\n\ndata: [DONE]\n\n',
  })
  await canvas.locator('p', { hasText: 'Only a < b' }).click()
  await send('expand')
  await page.click('.writing-assistant [data-apply="below"]')
  await page.waitForFunction(() => document.querySelector('.ProseMirror').innerText.includes('safe'))
  await page.waitForFunction(() => [...document.querySelectorAll('.ProseMirror img, .writing-assistant img')].every((i) => i.complete))
  check(
    (await canvas.locator('[data-type="htmlBlock"]').count()) === 0 && (await page.evaluate(() => window.__pwned === undefined)),
    'assistant: a reply cannot smuggle in a raw HTML block',
  )

  // The reply is asked for in the post's language, not a fixed one.
  await page.selectOption('.doc-tab select[name="lang"]', 'en')
  answers.push({ status: 200, contentType: 'text/event-stream', body: 'data: [DONE]\n\n' })
  await send('polish')
  check(bodies.at(-1)?.lang === 'en', `assistant: a post switched to English asks in "en" (${bodies.at(-1)?.lang})`)

  // On a phone the open panel stays within the width.
  await page.setViewportSize({ width: 390, height: 844 })
  await page.waitForFunction(() => window.innerWidth === 390)
  const panel = await page.locator('.writing-assistant').boundingBox()
  const wide = await page.evaluate(() => document.scrollingElement.scrollWidth - window.innerWidth)
  check(wide <= 0 && panel && panel.x >= 0 && panel.x + panel.width <= 390, `assistant: at 390 px the panel fits and the page does not scroll sideways (${wide} px over)`)
  await page.screenshot({ path: join(ctx.outDir, 'assistant-phone.png'), fullPage: true })

  await page.context().close()
}
