import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { CHECK_INTERVAL_MS, UpdaterBanner } from './UpdaterBanner'

const OFFER = JSON.stringify({ rid: 7, currentVersion: '1.6.86', version: '1.7.0', date: '2026-12-01', body: 'notes' })

// A shell whose checks answer from `answers` in turn (the last one repeats):
// JSON text of the reply, or an Error whose message is the rejection.
function shellWith(answers: Array<string | Error>): FakeShell {
  let n = 0
  return installFakeShell()
    .reply('plugin:app|version', '"1.6.86"')
    .reply('plugin:process|restart', 'null')
    .reply('plugin:resources|close', 'null')
    .handle('plugin:updater|check', () => {
      const answer = answers[Math.min(n++, answers.length - 1)] ?? 'null'
      if (answer instanceof Error) throw answer.message
      return answer
    })
}

// The download holds until the test ends it; `send` raises its progress events.
function holdDownload(shell: FakeShell) {
  const download: { channel: string; finish: () => void; fail: (text: string) => void } = {
    channel: '',
    finish: () => undefined,
    fail: () => undefined,
  }
  shell.handle(
    'plugin:updater|download_and_install',
    (args) =>
      new Promise<string>((resolve, reject) => {
        download.channel = String(args.onEvent)
        download.finish = () => resolve('null')
        download.fail = (text) => reject(text)
      }),
  )
  return {
    download,
    send: (event: string, data: object = {}) => act(() => shell.emit(download.channel, { event, data })),
  }
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0))
const checks = (shell: FakeShell) => shell.names().filter((n) => n === 'plugin:updater|check').length
const banner = () => screen.getByRole('region', { name: 'Update' })

// The offered update, chosen: its download runs and holds until the test ends it.
async function installOffer() {
  const shell = shellWith([OFFER])
  const held = holdDownload(shell)
  render(<UpdaterBanner />)
  await settle()
  expect(banner().textContent).toContain('v1.7.0 available')
  fireEvent.click(screen.getByRole('button', { name: 'Update & Restart' }))
  await settle()
  return { shell, ...held }
}

describe('UpdaterBanner', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.spyOn(console, 'log').mockImplementation(() => undefined)
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  it('shows the running version, checks at once with a 30 s limit and again every six hours', async () => {
    const shell = shellWith(['null'])
    render(<UpdaterBanner />)
    await settle()
    expect(banner().textContent).toBe('v1.6.86')
    expect(shell.calls.find((c) => c.name === 'plugin:updater|check')?.args).toEqual({ timeout: 30000 })
    await act(() => vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - 1))
    expect(checks(shell)).toBe(1)
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(checks(shell)).toBe(2)
  })

  it('without the version shows a bare "v"', async () => {
    installFakeShell().fail('plugin:app|version', 'no').reply('plugin:updater|check', 'null')
    render(<UpdaterBanner />)
    await settle()
    expect(banner().textContent).toBe('v')
  })

  it('installs with progress in whole percent, then restarts', async () => {
    const { shell, download, send } = await installOffer()
    expect(shell.calls.find((c) => c.name === 'plugin:updater|download_and_install')?.args).toEqual({
      rid: 7,
      onEvent: download.channel,
    })
    expect(screen.queryByRole('button', { name: 'Dismiss' })).toBeNull()
    await send('Started', { contentLength: 3 })
    expect(banner().textContent).toContain('Starting...')
    await send('Progress', { chunkLength: 1 })
    expect(banner().textContent).toContain('33%')
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('33')
    await send('Progress', { chunkLength: 1 })
    expect(banner().textContent).toContain('67%')
    // A timed check meanwhile is skipped.
    await act(() => vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS))
    expect(checks(shell)).toBe(1)
    await send('Progress', { chunkLength: 1 })
    await send('Finished')
    expect(shell.names()).not.toContain('plugin:process|restart')
    download.finish()
    await settle()
    expect(shell.names()).toContain('plugin:process|restart')
    expect(shell.subscriberCount(download.channel)).toBe(0)
  })

  it('a download without a content length keeps "Starting..." until it completes', async () => {
    const { shell, download, send } = await installOffer()
    await send('Started')
    await send('Progress', { chunkLength: 5000 })
    expect(banner().textContent).toContain('Starting...')
    expect(screen.queryByRole('progressbar')).toBeNull()
    download.finish()
    await settle()
    expect(shell.names()).toContain('plugin:process|restart')
  })

  it('a failed install says why and offers the update again', async () => {
    const { shell, download, send } = await installOffer()
    await send('Started', { contentLength: 10 })
    await send('Progress', { chunkLength: 5 })
    download.fail('Invalid response: update signature: the file does not match its signature')
    await settle()
    expect(banner().textContent).toContain('update signature: the file does not match its signature')
    expect(banner().textContent).toContain('v1.7.0 available')
    expect(screen.getByRole('button', { name: 'Update & Restart' })).toBeTruthy()
    expect(shell.names()).not.toContain('plugin:process|restart')
    // Checks run again once the install is over.
    await act(() => vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS))
    expect(checks(shell)).toBe(2)
  })

  it('dismissing shows the version line; the next check that finds the update offers it again', async () => {
    const shell = shellWith([OFFER])
    render(<UpdaterBanner />)
    await settle()
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }))
    expect(banner().textContent).toBe('v1.6.86')
    await act(() => vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS))
    expect(checks(shell)).toBe(2)
    expect(banner().textContent).toContain('v1.7.0 available')
  })

  it('a failed check shows the error with Retry, disabled while the retry runs', async () => {
    let release: (answer: string) => void = () => undefined
    let n = 0
    installFakeShell()
      .reply('plugin:app|version', '"1.6.86"')
      .handle('plugin:updater|check', () => {
        n += 1
        if (n === 1) throw 'Network error: the update feed did not answer within 30000 ms'
        return new Promise<string>((resolve) => (release = resolve))
      })
    render(<UpdaterBanner />)
    await settle()
    expect(banner().textContent).toContain('Update check failed: Network error: the update feed did not answer within 30000 ms')
    // Quietly: one line cut to the side bar's width beside its Retry, the whole text in its tooltip.
    const line = screen.getByTitle('Update check failed: Network error: the update feed did not answer within 30000 ms')
    expect(line.className).toContain('truncate')
    expect(line.parentElement?.contains(screen.getByRole('button', { name: 'Retry' }))).toBe(true)
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }))
    await settle()
    const retrying = screen.getByRole('button', { name: 'Retrying...' }) as HTMLButtonElement
    expect(retrying.disabled).toBe(true)
    release('null')
    await settle()
    expect(banner().textContent).toBe('v1.6.86')
  })

  it('a timed check that falls while a retry runs sends nothing, so no older answer follows a newer one', async () => {
    let release: (answer: string) => void = () => undefined
    let n = 0
    const shell = installFakeShell()
      .reply('plugin:app|version', '"1.6.86"')
      .handle('plugin:updater|check', () => {
        n += 1
        if (n === 1) throw 'offline'
        if (n === 2) return new Promise<string>((resolve) => (release = resolve))
        return 'null'
      })
    render(<UpdaterBanner />)
    await settle()
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }))
    await settle()
    await act(() => vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS))
    expect(checks(shell)).toBe(2)
    release(OFFER)
    await settle()
    expect(banner().textContent).toContain('v1.7.0 available')
  })

  it('an empty failure text reads "unknown error"', async () => {
    shellWith([new Error('')])
    render(<UpdaterBanner />)
    await settle()
    expect(banner().textContent).toContain('Update check failed: unknown error')
  })

  it('a check that fails while an update is offered changes nothing shown', async () => {
    shellWith([OFFER, new Error('feed down')])
    render(<UpdaterBanner />)
    await settle()
    const before = banner().textContent
    await act(() => vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS))
    expect(banner().textContent).toBe(before)
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }))
    expect(banner().textContent).toContain('Update check failed: feed down')
  })
})
