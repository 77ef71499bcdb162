import { describe, expect, it } from 'vitest'
import { languages, translate } from '../../src/i18n/index.js'
import en from '../../src/i18n/en.js'
import zh from '../../src/i18n/zh.js'
import { fallbackIcon, menuIcon } from '../../src/menu_icons.js'
import { pageTitle } from '../../src/page_title.js'
import { groups, screens } from '../../src/screens.js'

describe('menuIcon', () => {
  it.each(groups.map((g) => [g.key, g.icon]))('group %s has its own icon %s', (_, name) => {
    const icon = menuIcon(name)
    expect(icon).toBeTruthy()
    expect(icon).not.toBe(fallbackIcon)
  })
  it.each([['NoSuchIcon'], [''], [undefined], ['toString'], ['constructor']])('%s shows the fallback', (name) => {
    expect(menuIcon(name)).toBe(fallbackIcon)
  })
})

describe('pageTitle', () => {
  const tIn = (messages) => (key) => translate(messages, key)
  it.each([
    ['a screen in Chinese', { meta: { label: 'menu.allPosts' } }, zh, '全部文章 - Orvane 管理系统'],
    ['a screen in English', { meta: { label: 'menu.media' } }, en, 'Media library - Orvane Administration'],
    ['the sign-in page', { meta: { public: true } }, en, 'Orvane Administration'],
    ['no route yet', undefined, zh, 'Orvane 管理系统'],
  ])('%s', (_, route, messages, want) => {
    expect(pageTitle(route, tIn(messages))).toBe(want)
  })

  it('every screen has a translated title in every language', async () => {
    for (const { code } of languages) {
      const messages = code === 'zh' ? zh : (await import(`../../src/i18n/${code}.js`)).default
      for (const s of screens) {
        const title = pageTitle({ meta: { label: s.label } }, (key) => translate(messages, key))
        expect(title, `${code} ${s.name}`).not.toContain(s.label)
        expect(title.endsWith(' - ' + messages.app.title), `${code} ${s.name}`).toBe(true)
      }
    }
  })
})
