import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join, resolve } from 'node:path'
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
    ['保存个人资料失败', '保存个人资料失败'],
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

  it('knows each text as the server writes it', () => {
    // The tests run in web/admin of the repository.
    const root = resolve(process.cwd(), '..', '..')
    const sources = []
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name)
        if (statSync(path).isDirectory()) walk(path)
        else if (/\.(cpp|h)$/.test(name)) sources.push(readFileSync(path, 'utf8'))
      }
    }
    walk(join(root, 'internal'))
    walk(join(root, 'router'))
    // Adjacent string literals are one text.
    const all = sources.join('\n').replace(/"\s*\n\s*"/g, '')
    // A text the server composes: each of its fixed Chinese runs.
    const unknown = texts(server).filter((text) =>
      text.includes('{') ? !text.match(/[\u3000-\u9fff\uff00-\uffef]+/g).every((run) => all.includes(run)) : !all.includes(`"${text}"`),
    )
    expect(unknown).toEqual([])
    expect(Object.keys(englishTexts).filter((text) => !all.includes(`"${text}"`))).toEqual([])
  })
})
