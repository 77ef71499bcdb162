import { describe, expect, it } from 'vitest'
import { dispositionName, fetchFile } from '../../src/screens/tools/download.js'

describe('dispositionName', () => {
  it.each([
    ['attachment; filename="nabix-backup-20261216_090500.db"', 'nabix-backup-20261216_090500.db'],
    ['attachment; filename=orvane-kernel-balanced.sh', 'orvane-kernel-balanced.sh'],
    ["attachment; filename*=UTF-8''%E5%A4%87%E4%BB%BD.db; filename=\"x.db\"", '备份.db'],
    ['attachment; filename="../../etc/passwd"', 'passwd'],
    ['attachment; filename="..\\..\\boot.ini"', 'boot.ini'],
    ['attachment; filename=".."', 'fallback.bin'],
    ['attachment', 'fallback.bin'],
    [null, 'fallback.bin'],
    ["attachment; filename*=UTF-8''%E0%A4; filename=\"plain.db\"", 'plain.db'], // a broken encoding falls back
  ])('%j names %j', (header, want) => {
    expect(dispositionName(header, 'fallback.bin')).toBe(want)
  })
})

function storageWith(token) {
  return { getItem: (k) => (k === 'token' ? token : null) }
}

function answer(status, body, headers = {}) {
  return new Response(body, { status, headers })
}

describe('fetchFile', () => {
  it('sends the bearer token and gives the bytes with the served name', async () => {
    const seen = []
    const fetch = async (url, init) => {
      seen.push({ url, auth: init.headers.Authorization })
      return answer(200, new Uint8Array([0, 1, 2, 255]), { 'Content-Disposition': 'attachment; filename="nabix-backup-1.db"' })
    }
    const { blob, name } = await fetchFile('/admin/tools/db-backup', { fallbackName: 'backup.db', fetch, storage: storageWith('tok') })
    expect(seen).toEqual([{ url: '/api/admin/tools/db-backup', auth: 'Bearer tok' }])
    expect(name).toBe('nabix-backup-1.db')
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([0, 1, 2, 255]) // binary kept
  })

  it.each([
    [500, { code: 500, message: '发送备份文件失败: the copy could not be opened' }, '发送备份文件失败: the copy could not be opened'],
    [403, { code: 403, message: 'Forbidden' }, 'Forbidden'],
  ])('a %i answer rejects with the server message', async (status, body, message) => {
    const fetch = async () => answer(status, JSON.stringify(body), { 'Content-Type': 'application/json' })
    await expect(fetchFile('/admin/tools/db-backup', { fallbackName: 'b.db', fetch, storage: storageWith('') })).rejects.toMatchObject({ message, status })
  })
})
