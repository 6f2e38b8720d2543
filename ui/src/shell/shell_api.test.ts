import { describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { check_for_update } from './shell_api'

describe('check_for_update', () => {
  it('gives null when current, else a handle whose download subscribes to its progress before it starts', async () => {
    const shell = installFakeShell().reply('plugin:updater|check', 'null')
    await expect(check_for_update({ timeout: 30000 })).resolves.toBeNull()

    shell
      .reply('plugin:updater|check', JSON.stringify({ rid: 4, currentVersion: '1.6.86', version: '1.7.0', date: null }))
      .handle('plugin:updater|download_and_install', (args) => {
        shell.emit(String(args.onEvent), { event: 'Started', data: { contentLength: 9 } })
        return 'null'
      })
      .reply('plugin:resources|close', 'null')
    const update = await check_for_update({ timeout: 30000 })
    expect(update).toMatchObject({ currentVersion: '1.6.86', version: '1.7.0', date: null, body: null })

    shell.holdSubscriptions = true
    const seen: unknown[] = []
    const done = update?.download_and_install((event) => seen.push(event))
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(shell.names()).not.toContain('plugin:updater|download_and_install')
    shell.confirmSubscriptions()
    await done
    expect(seen).toEqual([{ event: 'Started', data: { contentLength: 9 } }])
    expect(shell.ended).toHaveLength(1)

    await update?.close()
    expect(shell.calls.at(-1)).toEqual({ name: 'plugin:resources|close', args: { rid: 4 } })
  })
})
