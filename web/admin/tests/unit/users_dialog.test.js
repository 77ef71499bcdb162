// The accounts screen's dialog: the body it sends for each role it shows,
// and the password rule the server applies (bytes, not characters).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick } from 'vue'
import { setLocale } from '../../src/i18n/index.js'
import UserDialog from '../../src/screens/users/UserDialog.vue'
import {
  createBody, dialogForm, dialogProblem, dialogRole, listPath, passwordProblem, roleChoices, updateBody,
} from '../../src/screens/users/user_logic.js'

const account = (role, extra = {}) => ({
  id: 7, username: 'sam', email: 'sam@example.test', display_name: 'Sam', role, active: true, totp_enabled: false, ...extra,
})

describe('the role the dialog shows', () => {
  it.each([
    ['admin', 'admin', ['admin', 'viewer']],
    ['viewer', 'viewer', ['admin', 'viewer']],
    // The column default: shown as itself, not as the select's first role.
    ['editor', 'editor', ['admin', 'viewer', 'editor']],
    ['author', 'author', ['admin', 'viewer', 'author']],
    ['', 'viewer', ['admin', 'viewer']],
  ])('a stored %j shows %j among %j', (stored, shown, choices) => {
    const user = account(stored)
    expect(dialogRole(user)).toBe(shown)
    expect(dialogForm(user).role).toBe(shown)
    expect(roleChoices(user)).toEqual(choices)
  })

  it('a new account starts as a viewer', () => {
    expect(dialogForm(null)).toEqual({ username: '', display_name: '', email: '', role: 'viewer', password: '' })
    expect(roleChoices(null)).toEqual(['admin', 'viewer'])
  })
})

describe('the body of an edit', () => {
  // The role goes only when the select was changed.
  it.each([
    ['editor', 'editor', undefined],
    ['editor', 'viewer', 'viewer'],
    ['editor', 'admin', 'admin'],
    ['admin', 'admin', undefined],
    ['admin', 'viewer', 'viewer'],
    ['viewer', 'viewer', undefined],
    ['viewer', 'admin', 'admin'],
  ])('stored %s, chosen %s: role %j', (stored, chosen, sent) => {
    const user = account(stored)
    const body = updateBody(user, { ...dialogForm(user), role: chosen })
    expect(body.role).toBe(sent)
    expect('role' in body).toBe(sent !== undefined)
  })

  it.each([
    ['', undefined],
    ['new-secret', 'new-secret'],
    ['  spaced  ', '  spaced  '],
  ])('password %j: sent as %j', (typed, sent) => {
    const user = account('viewer')
    expect(updateBody(user, { ...dialogForm(user), password: typed }).password).toBe(sent)
  })

  it('trims the e-mail and display name and never sends the user name', () => {
    const user = account('viewer')
    const body = updateBody(user, { ...dialogForm(user), username: 'other', email: ' b@example.test ', display_name: ' B ' })
    expect(body).toEqual({ email: 'b@example.test', display_name: 'B' })
  })

  it('a new account sends every field with the role chosen', () => {
    expect(createBody({ username: ' kim ', email: ' k@example.test ', display_name: '', role: 'viewer', password: ' pw1234 ' })).toEqual({
      username: 'kim', email: 'k@example.test', display_name: '', role: 'viewer', password: ' pw1234 ',
    })
  })
})

describe('the password rule', () => {
  it.each([
    ['', false, null],
    ['', true, 'required'],
    ['abcde', false, 'short'],
    ['abcdef', true, null],
    // Two Chinese characters are 6 bytes: the server takes them.
    ['密码', true, null],
    ['ab中', true, 'short'],
    ['x'.repeat(72), true, null],
    ['x'.repeat(73), true, 'long'],
    ['中'.repeat(24), true, null],
    ['中'.repeat(25), true, 'long'],
  ])('%j (required: %s) gives %j', (password, required, want) => {
    expect(passwordProblem(password, { required })).toBe(want)
  })

  it.each([
    [{ username: '', email: 'a@b', password: 'abcdef' }, true, 'usernameRequired'],
    [{ username: 'a', email: '  ', password: 'abcdef' }, true, 'emailRequired'],
    [{ username: 'a', email: 'a@b', password: '' }, true, 'required'],
    [{ username: 'a', email: 'a@b', password: 'abc' }, true, 'short'],
    [{ username: '', email: 'a@b', password: '' }, false, null],
    [{ username: '', email: 'a@b', password: 'abc' }, false, 'short'],
    [{ username: '', email: '', password: '' }, false, 'emailRequired'],
  ])('dialog %j (new: %s) gives %j', (form, creating, want) => {
    expect(dialogProblem(form, { creating })).toBe(want)
  })
})

describe('the list call', () => {
  it.each([
    [{}, '/admin/users?page=1&page_size=20'],
    [{ page: 3, role: 'admin' }, '/admin/users?page=3&page_size=20&role=admin'],
    [{ role: 'all', keyword: '  ' }, '/admin/users?page=1&page_size=20'],
    [{ role: 'viewer', keyword: ' a&b ' }, '/admin/users?page=1&page_size=20&role=viewer&keyword=a%26b'],
  ])('%j is %s', (params, want) => {
    expect(listPath(params)).toBe(want)
  })
})

// The dialog itself, answering its one call from a fake server.
describe('UserDialog', () => {
  let calls
  let app
  function reply(status, body) {
    return { ok: status < 300, status, statusText: '', headers: { get: () => 'application/json' }, json: async () => body, text: async () => JSON.stringify(body) }
  }
  async function fakeFetch(url, init = {}) {
    calls.push({ method: init.method, path: String(url), body: init.body ? JSON.parse(init.body) : undefined })
    return answer()
  }
  let answer
  function mount(user) {
    const events = { saved: 0 }
    const host = document.createElement('div')
    document.body.appendChild(host)
    app = createApp({ render: () => h(UserDialog, { user, roleLabel: (r) => 'label:' + r, onSaved: () => events.saved++ }) })
    app.mount(host)
    return events
  }
  const $ = (sel) => document.body.querySelector(sel)

  beforeEach(() => {
    calls = []
    answer = () => reply(200, { code: 0, message: '用户资料更新成功', data: {} })
    vi.stubGlobal('fetch', fakeFetch)
    window.fetch = fakeFetch
    localStorage.setItem('token', 'x.y.z')
  })
  afterEach(() => {
    app?.unmount()
    document.body.innerHTML = ''
    vi.unstubAllGlobals()
  })

  it("shows an editor as an editor, and saving the name alone keeps the role", async () => {
    const events = mount(account('editor'))
    await nextTick()
    const select = $('select[name="role"]')
    expect(select.value).toBe('editor')
    expect([...select.options].map((o) => o.textContent)).toEqual(['label:admin', 'label:viewer', 'label:editor'])
    expect($('input[name="username"]').disabled).toBe(true)
    const name = $('input[name="display_name"]')
    name.value = 'Samantha'
    name.dispatchEvent(new Event('input'))
    $('form').dispatchEvent(new Event('submit'))
    await vi.waitFor(() => expect(events.saved).toBe(1))
    expect(calls).toEqual([{ method: 'PUT', path: '/api/admin/users/7', body: { email: 'sam@example.test', display_name: 'Samantha' } }])
  })

  it('a short password is refused before anything is sent', async () => {
    mount(null)
    await nextTick()
    for (const [field, value] of [['username', 'kim'], ['email', 'k@example.test'], ['password', 'abc']]) {
      const input = $(`input[name="${field}"]`)
      input.value = value
      input.dispatchEvent(new Event('input'))
    }
    $('form').dispatchEvent(new Event('submit'))
    await vi.waitFor(() => expect($('.form-error')).not.toBeNull())
    expect(calls).toEqual([])
  })

  it("shows the server's refusal in the interface language", async () => {
    answer = () => reply(400, { code: 400, message: '用户名或电子邮箱已存在' })
    await setLocale('en')
    try {
      mount(null)
      await nextTick()
      for (const [field, value] of [['username', 'kim'], ['email', 'k@example.test'], ['password', 'abcdefgh']]) {
        const input = $(`input[name="${field}"]`)
        input.value = value
        input.dispatchEvent(new Event('input'))
      }
      $('form').dispatchEvent(new Event('submit'))
      await vi.waitFor(() => expect($('.form-error')?.textContent).toContain('The user name or e-mail address already exists'))
      expect(calls.map((c) => c.method)).toEqual(['POST'])
    } finally {
      await setLocale('zh')
    }
  })
})
