import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { invoke, listen, ShellMissingError } from './bridge'

describe('invoke', () => {
  it('sends the name and the arguments as JSON and resolves with the reply\'s value', async () => {
    const shell = installFakeShell()
      .reply('get_settings', '{"theme":"dark","paths":["a","b"]}')
      .reply('lock_files', 'null')

    await expect(invoke('get_settings')).resolves.toEqual({ theme: 'dark', paths: ['a', 'b'] })
    await expect(invoke('lock_files', { repoPath: '/w', paths: ['x'] })).resolves.toBeNull()
    expect(shell.calls).toEqual([
      { name: 'get_settings', args: {} },
      { name: 'lock_files', args: { repoPath: '/w', paths: ['x'] } },
    ])
  })

  it.each([
    {
      name: 'the error object sent as JSON text comes back as an object',
      rejection: '{"code":"ACCOUNT_REAUTH_REQUIRED","error":"sign in","server_url":"https://h","username":"ann"}',
      expected: { code: 'ACCOUNT_REAUTH_REQUIRED', error: 'sign in', server_url: 'https://h', username: 'ann' },
    },
    { name: 'a plain text of the shell stays text', rejection: 'Command nope not found', expected: 'Command nope not found' },
    { name: 'a JSON string is unquoted', rejection: '"invalid args"', expected: 'invalid args' },
    { name: 'JSON that is not an object stays the original text', rejection: '[1,2]', expected: '[1,2]' },
    { name: 'a transport failure becomes its message', rejection: new Error('fetch failed'), expected: 'fetch failed' },
  ])('rejects: $name', async ({ rejection, expected }) => {
    installFakeShell().fail('get_settings', rejection)
    await expect(invoke('get_settings')).rejects.toEqual(expected)
  })

  it('rejects with ShellMissingError when no shell is installed', async () => {
    await expect(invoke('get_settings')).rejects.toThrow(ShellMissingError)
    await expect(invoke('get_settings')).rejects.toThrow(/window\.__QUARVELL__/)
  })
})

describe('listen', () => {
  it('delivers event records until unsubscribed, then ends the subscription once', async () => {
    const shell = installFakeShell()
    const handler = vi.fn()
    const stop = listen('upload-progress', handler)
    await Promise.resolve()

    shell.emit('upload-progress', { done: 1 })
    shell.emit('download-progress', { done: 9 })
    expect(handler.mock.calls).toEqual([[{ event: 'upload-progress', payload: { done: 1 } }]])

    stop()
    stop()
    shell.emit('upload-progress', { done: 2 })
    expect(handler).toHaveBeenCalledTimes(1)
    expect(shell.ended).toEqual(['upload-progress'])
    expect(shell.subscriberCount('upload-progress')).toBe(0)
  })

  it('ends a subscription stopped before the shell confirmed it, and drops events meanwhile', async () => {
    const shell = installFakeShell()
    shell.holdSubscriptions = true
    const handler = vi.fn()
    const stop = listen('fs-changed', handler)

    stop()
    shell.emit('fs-changed', ['a.txt'])
    expect(shell.ended).toEqual([])

    shell.confirmSubscriptions()
    await vi.waitFor(() => expect(shell.ended).toEqual(['fs-changed']))
    expect(shell.subscriberCount('fs-changed')).toBe(0)
    expect(handler).not.toHaveBeenCalled()
  })

  it('throws ShellMissingError when no shell is installed', () => {
    expect(() => listen('fs-changed', () => {})).toThrow(ShellMissingError)
  })
})
