// Display forms shared by the screens.
import { describe, expect, it } from 'vitest'
import { emailParts } from '../../src/format.js'

describe('emailParts', () => {
  it.each([
    ['first.last@mail.example.test', ['first', '.last@', 'mail', '.example', '.test']],
    ['admin@example.test', ['admin@', 'example', '.test']],
    ['plain', ['plain']],
    ['', []],
    [null, []],
  ])('%s', (email, want) => {
    expect(emailParts(email)).toEqual(want)
    expect(emailParts(email).join('')).toBe(email ?? '')
  })
})
