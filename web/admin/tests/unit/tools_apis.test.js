import { describe, expect, it } from 'vitest'
import { apiBody, apiForm, checkBody, emptyApi, formatJson, isJsonType, validateApi } from '../../src/screens/tools/custom_apis.js'

describe('checkBody', () => {
  it.each([
    ['application/json; charset=utf-8', '{"a":1}', true],
    ['application/json', '[1, 2]', true],
    ['', '{"a":', false], // blank means the JSON default
    ['  ', 'not json', false],
    ['application/problem+json', "{'a':1}", false],
    ['TEXT/JSON', '{"a":1,}', false],
    ['application/json', '   ', true], // a blank body is allowed
    ['application/json', '"just a string"', true],
    ['text/plain; charset=utf-8', '{"a":', true],
    ['application/xml', '<a/>', true],
  ])('type %j with body %j passes: %s', (type, body, ok) => {
    expect(checkBody(type, body).ok).toBe(ok)
  })

  it('names the parse problem', () => {
    const r = checkBody('application/json', '{"a": }')
    expect(r.ok).toBe(false)
    expect(r.message).not.toBe('')
  })
})

describe('isJsonType', () => {
  it.each([
    ['', true],
    ['application/ld+json', true],
    ['text/html', false],
  ])('%j: %s', (type, want) => expect(isJsonType(type)).toBe(want))
})

describe('validateApi', () => {
  const form = { ...emptyApi(), path: '/api/releases/latest', body: '{"v":"1.0"}' }
  it.each([
    [form, null],
    [{ ...form, path: '  ' }, 'tools.apis.pathRequired'],
    [{ ...form, content_type: 'application/json\r\nX-Evil: 1' }, 'tools.apis.typeLineBreak'],
    [{ ...form, body: '{"v":' }, 'tools.apis.bodyNotJson'],
    [{ ...form, content_type: 'text/plain', body: '{"v":' }, null],
  ])('%j gives %s', (f, want) => expect(validateApi(f)).toBe(want))
})

describe('apiBody', () => {
  it('keeps the body byte for byte and trims the rest', () => {
    const body = '  {\n  "a": 1\n}\n'
    expect(apiBody({ path: ' /api/x ', content_type: ' text/plain ', body, enabled: false, description: ' d ' })).toEqual({
      path: '/api/x', content_type: 'text/plain', body, enabled: false, description: 'd',
    })
  })

  it('reads a stored row into the form', () => {
    expect(apiForm({ id: 4, path: '/api/a', content_type: 'application/json; charset=utf-8', body: '{}', enabled: false, description: 'x', created_at: 'T' })).toEqual({
      id: 4, path: '/api/a', content_type: 'application/json; charset=utf-8', body: '{}', enabled: false, description: 'x',
    })
  })
})

describe('formatJson', () => {
  it('indents JSON and leaves other text alone', () => {
    expect(formatJson('{"a":[1,2]}')).toBe('{\n  "a": [\n    1,\n    2\n  ]\n}')
    expect(formatJson('{"a":')).toBe(null)
  })
})
