import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { ui_event_bus } from '../lib/event_bus'
import { installFakeShell } from '../test/fake-shell'
import { LoginScreen } from './LoginScreen'

const FP_OLD = 'aa:'.repeat(31) + 'aa'
const FP_NEW = 'bb:'.repeat(31) + 'bb'
const report = JSON.stringify({
  host: 'build-srv',
  fingerprint_from_handshake: FP_NEW,
  server_reported_fingerprint: null,
  server_version: '2.1.0',
  server_tls_mode: 'self-signed',
})
const networkError = (text: string) => JSON.stringify({ code: 'NETWORK_ERROR', error: `error sending request: ${text}` })

async function fillAndSubmit() {
  const onSignedIn = vi.fn()
  render(<LoginScreen expiredMessage="" onSignedIn={onSignedIn} />)
  await waitFor(() => expect((screen.getByLabelText('Server address') as HTMLInputElement).value).toBe('build-srv'))
  fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } })
  fireEvent.click(screen.getByRole('button', { name: 'Sign in' }))
  return onSignedIn
}

function shellWithSettings() {
  return installFakeShell().reply(
    'get_settings',
    '{"default_server_url":"https://build-srv:9443","default_username":"ann"}',
  )
}

describe('LoginScreen', () => {
  it('prefills the server and user, and fills host and port from a pasted "host:port"', async () => {
    shellWithSettings()
    render(<LoginScreen expiredMessage="" onSignedIn={() => {}} />)
    const host = screen.getByLabelText('Server address') as HTMLInputElement
    await waitFor(() => expect(host.value).toBe('build-srv'))
    expect((screen.getByLabelText('Port') as HTMLInputElement).value).toBe('9443')
    expect((screen.getByLabelText('Username') as HTMLInputElement).value).toBe('ann')

    fireEvent.input(host, { target: { value: 'https://other:7000' }, inputType: 'insertFromPaste' })
    expect(host.value).toBe('other')
    expect((screen.getByLabelText('Port') as HTMLInputElement).value).toBe('7000')
    fireEvent.change(screen.getByLabelText('Port'), { target: { value: '70a1' } })
    expect((screen.getByLabelText('Port') as HTMLInputElement).value).toBe('701')
  })

  it('an unknown server: shows its fingerprint, trusts it on request and signs in again', async () => {
    let attempts = 0
    const shell = shellWithSettings()
      .handle('login', () => {
        attempts += 1
        if (attempts === 1) throw networkError('quarvell-pinning: NO_PIN host=build-srv')
        return '{"username":"ann"}'
      })
      .reply('fetch_server_fingerprint', report)
      .reply('trust_server', 'null')
    const onSignedIn = await fillAndSubmit()

    const prompt = await screen.findByRole('dialog', { name: 'Verify server identity' })
    expect(prompt.textContent).toContain('This is the first time you connect to build-srv.')
    expect(screen.getByTestId('new-fingerprint').textContent).toBe(FP_NEW)
    expect(prompt.textContent).toContain('Server version: 2.1.0 · TLS mode: self-signed')
    fireEvent.click(screen.getByRole('button', { name: 'Trust this server' }))

    await waitFor(() => expect(onSignedIn).toHaveBeenCalledTimes(1))
    const login = { serverUrl: 'https://build-srv:9443', username: 'ann', password: 'pw' }
    expect(shell.calls).toEqual([
      { name: 'get_settings', args: {} },
      { name: 'login', args: login },
      { name: 'fetch_server_fingerprint', args: { url: 'https://build-srv:9443' } },
      { name: 'trust_server', args: { url: 'https://build-srv:9443', fingerprint: FP_NEW } },
      { name: 'login', args: login },
    ])
  })

  it('Escape on the question about an unknown server gives the keys back to "Sign in", pressed before the wait', async () => {
    shellWithSettings().fail('login', networkError('quarvell-pinning: NO_PIN host=build-srv')).reply('fetch_server_fingerprint', report)
    await fillAndSubmit()
    const prompt = await screen.findByRole('dialog', { name: 'Verify server identity' })
    // Put up when the server answered: it holds its own box, not a button.
    expect(document.activeElement).toBe(prompt)
    fireEvent.keyDown(prompt, { key: 'Escape' })
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Sign in' })))
  })

  it('a changed certificate: shows the old pin, removes it before trusting the new one', async () => {
    let attempts = 0
    const shell = shellWithSettings()
      .handle('login', () => {
        attempts += 1
        if (attempts === 1) {
          throw networkError(`quarvell-pinning: FINGERPRINT_MISMATCH host=build-srv expected=${FP_OLD} got=${FP_NEW}`)
        }
        return '{}'
      })
      .reply('fetch_server_fingerprint', report)
      .reply('untrust_server', 'true')
      .reply('trust_server', 'null')
    const onSignedIn = await fillAndSubmit()

    const prompt = await screen.findByRole('dialog', { name: 'Server identity changed' })
    expect(prompt.textContent).toContain(`Previously trusted:${FP_OLD}`)
    fireEvent.click(screen.getByRole('button', { name: 'Trust new fingerprint' }))
    await waitFor(() => expect(onSignedIn).toHaveBeenCalled())
    expect(shell.names().slice(2)).toEqual(['fetch_server_fingerprint', 'untrust_server', 'trust_server', 'login'])
  })

  it.each([
    {
      name: 'a refused trust keeps the prompt and shows the error behind it',
      setup: () => shellWithSettings().fail('trust_server', '{"code":"INVALID_INPUT","error":"bad fingerprint"}'),
      click: 'Trust this server',
      error: 'bad fingerprint',
      promptStays: true,
    },
    {
      name: 'cancelling says the fingerprint was not trusted',
      setup: () => shellWithSettings(),
      click: 'Cancel',
      error: "Connection cancelled. The server's fingerprint was not trusted.",
      promptStays: false,
    },
  ])('$name', async ({ setup, click, error, promptStays }) => {
    setup()
      .fail('login', networkError('quarvell-pinning: NO_PIN host=build-srv'))
      .reply('fetch_server_fingerprint', report)
    await fillAndSubmit()
    await screen.findByRole('dialog')
    fireEvent.click(screen.getByRole('button', { name: click }))
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(error))
    expect(screen.queryByRole('dialog') !== null).toBe(promptStays)
  })

  it('a wrong password says so, and starts no session-expiry handling', async () => {
    const expired = vi.fn()
    const stop = ui_event_bus.on('session-expired', expired)
    shellWithSettings().fail('login', '{"code":"NOT_AUTHENTICATED","error":"Not authenticated"}')
    render(<LoginScreen expiredMessage="Your session has expired. Please sign in again." onSignedIn={() => {}} />)
    expect(await screen.findByText('Your session has expired. Please sign in again.')).toBeTruthy()
    await waitFor(() => expect((screen.getByLabelText('Server address') as HTMLInputElement).value).toBe('build-srv'))
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'wrong' } })
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }))

    expect((await screen.findByRole('alert')).textContent).toBe('Incorrect username or password.')
    // The expiry message gives way to the error.
    expect(screen.queryByText('Your session has expired. Please sign in again.')).toBeNull()
    stop()
    expect(expired).not.toHaveBeenCalled()
  })

  it('a server nobody answers for reads as one sentence with its address, the whole text in the tooltip', async () => {
    const whole =
      'Network error: error sending request for url (https://build-srv:9443/api/auth/login): Failed to connect to build-srv ' +
      "port 9443 after 0 ms: Couldn't connect to server: Connection refused (os error 111)"
    shellWithSettings().fail('login', JSON.stringify({ code: 'NETWORK_ERROR', error: whole }))
    await fillAndSubmit()
    const alert = await screen.findByRole('alert')
    expect(alert.textContent).toBe('The server at build-srv:9443 refused the connection.')
    expect(screen.getByTitle(whole)).toBeTruthy()
  })

  it('a failed fingerprint fetch after an unknown-server refusal names the failure', async () => {
    shellWithSettings()
      .fail('login', networkError('quarvell-pinning: NO_PIN host=build-srv'))
      .fail('fetch_server_fingerprint', '{"code":"NETWORK_ERROR","error":"connection refused"}')
    await fillAndSubmit()
    expect((await screen.findByRole('alert')).textContent).toBe(
      'Could not reach server to fetch its fingerprint: connection refused',
    )
  })
})
