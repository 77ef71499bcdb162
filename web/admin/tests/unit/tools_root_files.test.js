import { describe, expect, it } from 'vitest'
import { cleanRootFileName, rootFileBody, rootFileUrl, validateRootFile } from '../../src/screens/tools/root_files.js'

describe('validateRootFile', () => {
  it.each([
    ['robots.txt', null],
    ['/ads.txt', null],
    ['  google1234abcd.html ', null],
    ['BingSiteAuth.xml', null],
    ['x.htm', null],
    ['a'.repeat(120) + '.txt', null],
    ['a'.repeat(121) + '.txt', 'tools.rootfiles.nameRule'],
    ['', 'tools.rootfiles.nameRequired'],
    ['/', 'tools.rootfiles.nameRequired'],
    ['.txt', 'tools.rootfiles.nameRule'],
    ['robots.TXT', 'tools.rootfiles.nameRule'], // the server wants the extension in lower case
    ['robots.json', 'tools.rootfiles.nameRule'],
    ['sub/robots.txt', 'tools.rootfiles.nameRule'],
    ['//robots.txt', 'tools.rootfiles.nameRule'],
    ['my file.txt', 'tools.rootfiles.nameRule'],
  ])('%j gives %s', (filename, want) => {
    expect(validateRootFile({ filename, content_type: '', content: '' })).toBe(want)
  })

  it('refuses a content type that would split the header', () => {
    expect(validateRootFile({ filename: 'a.txt', content_type: 'text/plain\nX-A: 1' })).toBe('tools.rootfiles.typeLineBreak')
  })
})

describe('rootFileBody', () => {
  it('cleans the name and keeps the content as typed', () => {
    expect(rootFileBody({ filename: '/robots.txt ', content_type: ' ', content: 'User-agent: *\nDisallow:\n', enabled: false })).toEqual({
      filename: 'robots.txt', content_type: '', content: 'User-agent: *\nDisallow:\n', enabled: false,
    })
  })
  it('links the file at the site root', () => {
    expect(cleanRootFileName('/a.txt')).toBe('a.txt')
    expect(rootFileUrl('https://site.test/', '/ads.txt')).toBe('https://site.test/ads.txt')
  })
})
