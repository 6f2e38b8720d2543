import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { page } from '../app/page'
import type { AccountRow } from '../lib/accounts'
import { ui_event_bus } from '../lib/event_bus'
import { installFakeShell } from '../test/fake-shell'
import { release } from '../test/per_target'
import { AccountsPanel, REAUTH_TEXT } from './AccountsPanel'

const row = (over: Partial<AccountRow>): AccountRow => ({
  key: 'srv_8443|ann',
  server_url: 'https://srv:8443',
  username: 'ann',
  display_name: '',
  signed_in: true,
  active: false,
  open_tabs: 0,
  ...over,
})

const ROWS = [
  row({ key: 'srv_8443|ann', username: 'ann', display_name: 'Ann Lee', active: true, open_tabs: 1 }),
  row({ key: 'srv_8443|bob', username: 'bob', open_tabs: 3 }),
  row({ key: 'other_9000|cid', server_url: 'https://other:9000', username: 'cid', signed_in: false }),
]

function mount(onAllSignedOut = vi.fn()) {
  const reload = vi.spyOn(page, 'reload').mockImplementation(() => {})
  render(<AccountsPanel onAllSignedOut={onAllSignedOut} />)
  return { reload, onAllSignedOut }
}

const rowButton = (name: RegExp) => screen.getByRole('button', { name })

const UNKNOWN_SERVER = {
  host: 'new-srv',
  fingerprint_from_handshake: '',
  server_reported_fingerprint: null,
  server_version: '2.0',
  server_tls_mode: 'self-signed',
}

const TYPED = [
  ['Server address', 'new-srv'],
  ['Username', 'dee'],
  ['Password', 'pw'],
] as const

/** A key in the field, then what it typed, as the window gives them. */
function typeInto(form: HTMLElement, label: string, text: string) {
  const field = within(form).getByLabelText(label)
  act(() => field.focus())
  fireEvent.keyDown(field, { key: text.at(-1) ?? 'Backspace' })
  fireEvent.change(field, { target: { value: text } })
}

/** Opens Add account, types a new account into it and presses "Sign in", which it gives back. */
async function typeNewAccountAndSignIn(): Promise<HTMLElement> {
  fireEvent.click(rowButton(/Add account/))
  const form = await screen.findByRole('dialog', { name: 'Add account' })
  for (const [label, text] of TYPED) typeInto(form, label, text)
  const signIn = within(form).getByRole('button', { name: 'Sign in' })
  // A press on a button gives it the focus, as the window does.
  signIn.focus()
  fireEvent.click(signIn)
  return signIn
}

describe('AccountsPanel', () => {
  afterEach(() => vi.restoreAllMocks())

  it('lists each account with its name, tab count, host and state', async () => {
    installFakeShell().reply('list_accounts', JSON.stringify(ROWS))
    mount()
    const ann = await screen.findByTitle('ann @ srv:8443')
    expect(ann.textContent).toBe('Ann Lee1 tabsrv:8443')
    expect(ann.getAttribute('aria-current')).toBe('true')
    expect(screen.getByTitle('bob @ srv:8443').textContent).toBe('bob3 tabssrv:8443')
    const cid = screen.getByTitle('cid @ other:9000 (signed out)')
    expect(cid.textContent).toBe('cidother:9000')
    expect(within(cid).queryByTestId('account-dot')).toBeNull()
    expect(screen.getAllByRole('button', { name: 'Sign out this account' })).toHaveLength(2)
    expect(screen.getAllByRole('button', { name: 'Forget this account' })).toHaveLength(1)
  })

  it('clicking: the active row does nothing, another row is activated, a signed-out row opens the sign-in form', async () => {
    const shell = installFakeShell().reply('list_accounts', JSON.stringify(ROWS)).reply('activate_account', 'null')
    const { reload } = mount()
    fireEvent.click(await screen.findByTitle('ann @ srv:8443'))
    fireEvent.click(screen.getByTitle('bob @ srv:8443'))
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1))
    fireEvent.click(screen.getByTitle('cid @ other:9000 (signed out)'))

    // The account is known: the form signs it in again, and only its password is missing.
    const form = await screen.findByRole('dialog', { name: 'Sign in again' })
    expect(within(form).getByRole('heading').textContent).toBe('Sign in again')
    expect((within(form).getByLabelText('Server address') as HTMLInputElement).value).toBe('other')
    expect((within(form).getByLabelText('Port') as HTMLInputElement).value).toBe('9000')
    expect((within(form).getByLabelText('Username') as HTMLInputElement).value).toBe('cid')
    expect(document.activeElement).toBe(within(form).getByLabelText('Password'))
    expect(shell.calls.filter((c) => c.name === 'activate_account')).toEqual([
      { name: 'activate_account', args: { key: 'srv_8443|bob' } },
    ])
  })

  it('an account that must sign in again opens the form from activation and from the workspace request', async () => {
    installFakeShell()
      .reply('list_accounts', JSON.stringify(ROWS))
      .fail('activate_account', '{"code":"ACCOUNT_REAUTH_REQUIRED","error":"again","server_url":"x","username":"y"}')
    mount()
    fireEvent.click(await screen.findByTitle('bob @ srv:8443'))
    const form = await screen.findByRole('dialog', { name: 'Sign in again' })
    expect((within(form).getByLabelText('Username') as HTMLInputElement).value).toBe('bob')
    expect(within(form).queryByRole('alert')).toBeNull()
    fireEvent.click(within(form).getByRole('button', { name: 'Cancel' }))

    ui_event_bus.raise('account-reauth-required', { serverUrl: 'https://other:9000', username: 'cid' })
    const again = await screen.findByRole('dialog', { name: 'Sign in again' })
    expect((within(again).getByLabelText('Username') as HTMLInputElement).value).toBe('cid')
    expect(within(again).getByRole('alert').textContent).toBe(REAUTH_TEXT)
  })

  it('shows the latest list of accounts when an older read answers after it', async () => {
    const shell = installFakeShell()
    const older = shell.hold('list_accounts')
    mount()
    const newer = shell.hold('list_accounts')
    act(() => ui_event_bus.raise('accounts-changed'))
    await waitFor(() => expect(shell.names().filter((n) => n === 'list_accounts')).toHaveLength(2))
    await release(() => newer.resolve(JSON.stringify(ROWS.slice(0, 2))))
    await release(() => older.resolve(JSON.stringify(ROWS)))
    expect(screen.getByTitle('bob @ srv:8443')).toBeTruthy()
    expect(screen.queryByTitle('cid @ other:9000 (signed out)')).toBeNull()
  })

  it.each([
    { name: 'another account stays signed in: reload', stillSignedIn: 'true', reloads: 1, reported: 0 },
    { name: 'the last account left: report it', stillSignedIn: 'false', reloads: 0, reported: 1 },
  ])('signing out, $name', async ({ stillSignedIn, reloads, reported }) => {
    const shell = installFakeShell()
      .reply('list_accounts', JSON.stringify(ROWS))
      .reply('sign_out_account', 'null')
      .reply('check_auth', stillSignedIn)
    const { reload, onAllSignedOut } = mount()
    await screen.findByTitle('ann @ srv:8443')
    fireEvent.click(screen.getAllByRole('button', { name: 'Sign out this account' })[0] as HTMLElement)
    await waitFor(() => expect(reload.mock.calls.length + onAllSignedOut.mock.calls.length).toBe(1))
    expect(reload).toHaveBeenCalledTimes(reloads)
    expect(onAllSignedOut).toHaveBeenCalledTimes(reported)
    // The row's own click did not run as well.
    expect(shell.names()).not.toContain('activate_account')
  })

  it('adds an account: the typed host and port make the URL; sign-in restores tabs and reloads', async () => {
    const shell = installFakeShell()
      .reply('list_accounts', '[]')
      .reply('login', '{}')
      .reply('restore_open_tabs', 'null')
    const { reload } = mount()
    fireEvent.click(rowButton(/Add account/))
    const form = await screen.findByRole('dialog', { name: 'Add account' })
    const host = within(form).getByLabelText('Server address') as HTMLInputElement
    const port = within(form).getByLabelText('Port') as HTMLInputElement
    expect([host.value, port.value]).toEqual(['', '8443'])
    // Nothing is filled in yet: the focus starts at the server, not at the password.
    expect(document.activeElement).toBe(host)
    fireEvent.change(host, { target: { value: 'srv:9443' } })
    // Taken apart when the field is left, not under the keys.
    fireEvent.blur(host)
    expect([host.value, port.value]).toEqual(['srv', '9443'])
    // Host and port stay as typed: an emptied port is no "8443" put back under the keys.
    fireEvent.change(port, { target: { value: '' } })
    expect(port.value).toBe('')
    fireEvent.change(port, { target: { value: '44209' } })
    expect(port.value).toBe('44209')
    fireEvent.change(within(form).getByLabelText('Username'), { target: { value: 'dee' } })
    fireEvent.change(within(form).getByLabelText('Password'), { target: { value: 'pw' } })
    fireEvent.click(within(form).getByRole('button', { name: 'Sign in' }))
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1))
    expect(shell.calls.filter((c) => !['list_accounts', 'get_settings'].includes(c.name))).toEqual([
      { name: 'login', args: { serverUrl: 'https://srv:44209', username: 'dee', password: 'pw' } },
      { name: 'restore_open_tabs', args: {} },
    ])
  })

  it.each([
    // The server's own address, as the account was known: no port of the form's guessing is added.
    { name: 'untouched keeps the address it was known by', port: null, url: 'https://srv' },
    { name: 'a port typed makes the address', port: '9000', url: 'https://srv:9000' },
  ])('an account signing in again: $name', async ({ port, url }) => {
    const shell = installFakeShell().reply('list_accounts', '[]').fail('login', '{"code":"AUTH_FAILED","error":"no"}')
    mount()
    act(() => ui_event_bus.raise('account-reauth-required', { serverUrl: 'https://srv', username: 'dee' }))
    const form = await screen.findByRole('dialog', { name: 'Sign in again' })
    if (port !== null) fireEvent.change(within(form).getByLabelText('Port'), { target: { value: port } })
    fireEvent.change(within(form).getByLabelText('Password'), { target: { value: 'pw' } })
    fireEvent.click(within(form).getByRole('button', { name: 'Sign in' }))
    await waitFor(() => expect(shell.names()).toContain('login'))
    expect(shell.calls.find((c) => c.name === 'login')?.args).toEqual({ serverUrl: url, username: 'dee', password: 'pw' })
  })

  it('an account kept at an address the fields cannot show whole signs in at the one they show, and says so', async () => {
    const shell = installFakeShell().reply('list_accounts', '[]').fail('login', '{"code":"AUTH_FAILED","error":"no"}')
    mount()
    act(() => ui_event_bus.raise('account-reauth-required', { serverUrl: 'http://srv:3000/api', username: 'dee' }))
    const form = await screen.findByRole('dialog', { name: 'Sign in again' })
    expect([(within(form).getByLabelText('Server address') as HTMLInputElement).value, (within(form).getByLabelText('Port') as HTMLInputElement).value]).toEqual(['srv', '3000'])
    // The kept address is named, not replaced unsaid.
    expect(within(form).getByText(/^This account is kept at http:\/\/srv:3000\/api, which these fields cannot show whole/)).toBeTruthy()
    fireEvent.change(within(form).getByLabelText('Password'), { target: { value: 'pw' } })
    fireEvent.click(within(form).getByRole('button', { name: 'Sign in' }))
    await waitFor(() => expect(shell.names()).toContain('login'))
    expect(shell.calls.find((c) => c.name === 'login')?.args).toEqual({ serverUrl: 'https://srv:3000', username: 'dee', password: 'pw' })
  })

  it('Add account offers the default server address, and keeps one typed before the settings answer', async () => {
    const shell = installFakeShell()
      .reply('list_accounts', '[]')
      .reply('get_settings', JSON.stringify({ default_server_url: 'https://demo:9443' }))
    mount()
    fireEvent.click(rowButton(/Add account/))
    const form = await screen.findByRole('dialog', { name: 'Add account' })
    const host = within(form).getByLabelText('Server address') as HTMLInputElement
    const port = within(form).getByLabelText('Port') as HTMLInputElement
    await waitFor(() => expect([host.value, port.value]).toEqual(['demo', '9443']))
    fireEvent.click(within(form).getByRole('button', { name: 'Cancel' }))

    const settings = shell.hold('get_settings')
    fireEvent.click(rowButton(/Add account/))
    const again = await screen.findByRole('dialog', { name: 'Add account' })
    fireEvent.change(within(again).getByLabelText('Server address'), { target: { value: 'mine' } })
    await act(async () => settings.resolve(JSON.stringify({ default_server_url: 'https://demo:9443' })))
    expect((within(again).getByLabelText('Server address') as HTMLInputElement).value).toBe('mine')
  })

  it('an unknown server asks over the form, with the form\'s own texts; a refused trust stays in the prompt', async () => {
    installFakeShell()
      .reply('list_accounts', '[]')
      .fail('login', '{"code":"NETWORK_ERROR","error":"x: quarvell-pinning: NO_PIN host=new-srv"}')
      .reply('fetch_server_fingerprint', JSON.stringify(UNKNOWN_SERVER))
      .fail('trust_server', '{"code":"INVALID_INPUT","error":"Invalid fingerprint"}')
    mount()
    await typeNewAccountAndSignIn()

    const prompt = await screen.findByRole('dialog', { name: 'Verify server identity' })
    expect(prompt.textContent).toContain('First connection to new-srv. Compare the fingerprint below')
    expect(within(prompt).getByTestId('new-fingerprint').textContent).toBe('(no fingerprint reported)')
    fireEvent.click(within(prompt).getByRole('button', { name: 'Trust this server' }))
    expect((await within(prompt).findByRole('alert')).textContent).toBe('Invalid fingerprint')
    expect(screen.getByRole('dialog', { name: 'Verify server identity' })).toBe(prompt)

    fireEvent.click(within(prompt).getByRole('button', { name: 'Cancel' }))
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Verify server identity' })).toBeNull())
    const form = screen.getByRole('dialog', { name: 'Add account' })
    expect(within(form).getByRole('alert').textContent).toBe("Connection cancelled. The server's fingerprint was not trusted.")
    expect((within(form).getByLabelText('Password') as HTMLInputElement).value).toBe('pw')
  })

  it('the trust question, put up by the answer, holds the keys: Escape closes it and keeps what was typed', async () => {
    const shell = installFakeShell()
      .reply('list_accounts', '[]')
      .fail('login', '{"code":"NETWORK_ERROR","error":"x: quarvell-pinning: NO_PIN host=new-srv"}')
    const report = shell.hold('fetch_server_fingerprint')
    mount()
    const signIn = await typeNewAccountAndSignIn()
    // The server's answer comes in a task of its own, after the press's.
    await act(async () => new Promise<void>((done) => setTimeout(() => done(report.resolve(JSON.stringify(UNKNOWN_SERVER))), 0)))

    const question = (await screen.findByRole('heading', { name: 'Verify server identity' })).closest('[role="dialog"]')
    // It came after a wait: its own box, not one of its buttons, has the focus.
    expect(document.activeElement).toBe(question)
    fireEvent.keyDown(document.activeElement as Element, { key: 'Escape' })
    await waitFor(() => expect(screen.queryByRole('heading', { name: 'Verify server identity' })).toBeNull())
    const form = screen.getByRole('dialog', { name: 'Add account' })
    await waitFor(() => expect(document.activeElement).toBe(signIn))
    expect(within(form).getByRole('alert').textContent).toBe("Connection cancelled. The server's fingerprint was not trusted.")
    const values = ['Server address', 'Port', 'Username', 'Password'].map(
      (label) => (within(form).getByLabelText(label) as HTMLInputElement).value,
    )
    expect(values).toEqual(['new-srv', '8443', 'dee', 'pw'])
    // The form holds what was typed: Escape there throws nothing away, until each field holds what it was given.
    fireEvent.keyDown(signIn, { key: 'Escape' })
    expect(screen.getByRole('dialog', { name: 'Add account' })).toBe(form)
    for (const [label] of TYPED) typeInto(form, label, '')
    fireEvent.keyDown(within(form).getByLabelText('Password'), { key: 'Escape' })
    expect(screen.queryByRole('dialog', { name: 'Add account' })).toBeNull()
  })
})
