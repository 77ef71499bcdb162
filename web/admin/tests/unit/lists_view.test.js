import { afterEach, describe, expect, it, vi } from 'vitest'

const get = vi.fn()
vi.mock('../../src/api.js', async (original) => ({
  ...(await original()),
  api: { get: (...a) => get(...a), setUnauthorizedHandler() {} },
}))
const { viewItem } = await import('../../src/screens/posts/list_actions.js')
const { dialogState, closeDialog } = await import('../../src/dialog.js')

// A click whose default the handler may prevent, and a new tab that records
// where it was sent.
function click() {
  return { defaultPrevented: false, preventDefault() { this.defaultPrevented = true } }
}
function tabOpener() {
  const tab = { opener: 'the list', location: { href: 'about:blank' }, closed: false, close() { this.closed = true } }
  const open = vi.fn(() => tab)
  return { tab, open }
}

afterEach(() => {
  get.mockReset()
  if (dialogState.open) closeDialog(true)
})

describe('viewItem', () => {
  it('leaves a published item to its link', async () => {
    const event = click()
    const { open } = tabOpener()
    await viewItem(event, { id: 3, status: 'published', permalink: '/hello' }, { open })
    expect(event.defaultPrevented).toBe(false)
    expect(open).not.toHaveBeenCalled()
    expect(get).not.toHaveBeenCalled()
  })

  it('opens a draft\'s preview with a preview token in a tab of its own', async () => {
    get.mockImplementation(async () => ({ preview_token: 'tok' }))
    const event = click()
    const { tab, open } = tabOpener()
    await viewItem(event, { id: 9, status: 'draft', lang: 'en', permalink: '/hello' }, { open })
    expect(event.defaultPrevented).toBe(true)
    expect(open).toHaveBeenCalledWith('', '_blank')
    expect(get).toHaveBeenCalledWith('/admin/studio/preview-token')
    expect(tab.location.href).toBe('/?p=9&lang=en&_preview_token=tok')
    expect(tab.opener).toBeNull()
  })

  it('closes the tab and says so when no token is had', async () => {
    get.mockImplementation(() => Promise.reject(new Error('Failed to generate preview token')))
    const { tab, open } = tabOpener()
    await viewItem(click(), { id: 9, status: 'draft' }, { open })
    expect(tab.closed).toBe(true)
    expect(dialogState).toMatchObject({ open: true, tone: 'danger', message: 'Failed to generate preview token' })
  })
})
