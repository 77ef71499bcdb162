import { describe, expect, it } from 'vitest'
import { siteTitle, takeSiteTitle } from '../../src/site_title.js'

describe('the top bar\'s site title', () => {
  it.each([
    ['a saved title shows at once', { site_title: 'New name' }, 'New name'],
    ['an emptied title shows the product name', { site_title: '  ' }, 'orvane'],
    ['a save without the title leaves it', { permalink_structure: '' }, 'orvane'],
    ['a listing with a title', { site_title: 'Listed', active_theme: 'default' }, 'Listed'],
    ['nothing readable leaves it', null, 'Listed'],
  ])('%s', (_, options, want) => {
    takeSiteTitle(options)
    expect(siteTitle.text).toBe(want)
  })
})
