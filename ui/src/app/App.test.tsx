import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { MemoryRouter, useLocation } from 'react-router-dom'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { ui_event_bus } from '../lib/event_bus'
import { App, USABLE_MARK } from './App'
import { page } from './page'

function Where() {
  return <output aria-label="path">{useLocation().pathname}</output>
}

function start(shell: FakeShell, path = '/') {
  render(
    <MemoryRouter initialEntries={[path]}>
      <App />
      <Where />
    </MemoryRouter>,
  )
  return shell
}

const path = () => screen.getByLabelText('path').textContent

function signedInAs(role: string, extra: object = {}) {
  return installFakeShell()
    .reply('get_settings', '{"theme":"light"}')
    .reply('check_auth', 'true')
    .reply('get_current_user', JSON.stringify({ username: 'ann', role, must_change_password: false, ...extra }))
    .reply('list_accounts', '[]')
}

describe('App', () => {
  afterEach(() => {
    document.documentElement.classList.add('dark')
    vi.restoreAllMocks()
  })

  it('starts dark when the settings cannot be read, and shows the login screen prefilled from them otherwise', async () => {
    const shell = start(
      installFakeShell()
        .fail('get_settings', '{"code":"CONFIG_ERROR","error":"bad"}')
        .reply('check_auth', 'false')
        .reply('try_restore_auth', 'null'),
    )
    expect(await screen.findByRole('button', { name: 'Sign in' })).toBeTruthy()
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    await waitFor(() => expect(shell.names()).toEqual(['get_settings', 'check_auth', 'try_restore_auth', 'get_settings']))
  })

  it("takes the theme of the account made active without a reload, as the window does", async () => {
    const shell = start(signedInAs('lead'))
    await screen.findByRole('heading', { name: 'Workspace' })
    await waitFor(() => expect(document.documentElement.classList.contains('dark')).toBe(false))
    // A tab of another account was shown: the backend holds that account's settings.
    shell.reply('get_settings', '{"theme":"dark"}').reply('get_current_user', JSON.stringify({ username: 'bob', role: 'lead' }))
    ui_event_bus.raise('accounts-changed')
    await waitFor(() => expect(document.documentElement.classList.contains('dark')).toBe(true))
  })

  it('shows the mark until the session check ends, then marks the first usable screen once', async () => {
    performance.clearMarks(USABLE_MARK)
    let answer: (text: string) => void = () => undefined
    const shell = installFakeShell()
      .reply('get_settings', '{}')
      .handle('check_auth', () => new Promise<string>((resolve) => (answer = resolve)))
      .reply('try_restore_auth', 'null')
    start(shell)
    expect(await screen.findByAltText('Quarvell')).toBeTruthy()
    expect(performance.getEntriesByName(USABLE_MARK)).toHaveLength(0)
    answer('false')
    expect(await screen.findByRole('button', { name: 'Sign in' })).toBeTruthy()
    await waitFor(() => expect(performance.getEntriesByName(USABLE_MARK)).toHaveLength(1))
  })

  it('after the session check (and after the reload of an account switch) the mark stays until the frame is drawn with its accounts listed', async () => {
    const rows = [{ key: 'srv|ann', server_url: 'https://srv', username: 'ann', display_name: '', signed_in: true, active: true, open_tabs: 2 }]
    let listed = 0
    const shell = signedInAs('lead').handle('list_accounts', () =>
      // The first read answers; later ones wait, as behind the first screen's calls.
      ++listed === 1 ? JSON.stringify(rows) : new Promise<string>(() => undefined),
    )
    const restored = shell.hold('restore_open_tabs')
    start(shell)
    await waitFor(() => expect(shell.names()).toContain('restore_open_tabs'))
    // The mark, and no spinner of another kind after it.
    const shown = screen.getAllByRole('status', { name: 'Loading' })
    expect(shown.map((s) => within(s).queryByAltText('Quarvell') !== null)).toEqual([true])
    restored.resolve('null')
    const accounts = await screen.findByRole('region', { name: 'Accounts' })
    expect(within(accounts).getByTitle('ann @ srv').textContent).toContain('2 tabs')
  })

  it('shows the password change after a restored session whose password must change', async () => {
    start(
      signedInAs('artist', { must_change_password: true })
        .reply('check_auth', 'false')
        .reply('try_restore_auth', '{"username":"ann"}'),
    )
    expect(await screen.findByText('Set a new password')).toBeTruthy()
    expect(document.documentElement.classList.contains('dark')).toBe(false)
  })

  it.each([
    { role: 'playtester', from: '/workspace', lands: '/games' },
    { role: 'lead', from: '/admin', lands: '/workspace' },
    { role: 'admin', from: '/settings', lands: '/workspace' },
  ])('a $role opening $from lands on $lands', async ({ role, from, lands }) => {
    const shell = start(signedInAs(role), from)
    await waitFor(() => expect(path()).toBe(lands))
    expect(shell.names()).toContain('restore_open_tabs')
  })

  it('offers a playtester the Games entry only', async () => {
    start(signedInAs('playtester'))
    await waitFor(() => expect(path()).toBe('/games'))
    // The frame loads the role on its own; until then it shows an ordinary role's entries.
    await waitFor(() => expect(screen.getAllByRole('link').map((l) => l.textContent)).toEqual(['Games']))
  })

  it('an expired session that cannot be renewed signs out to the login screen with the expiry message', async () => {
    const shell = start(
      signedInAs('lead').reply('refresh_token', 'false').reply('logout', 'null').reply('check_auth', 'true'),
    )
    await screen.findByRole('heading', { name: 'Workspace' })
    shell.reply('check_auth', 'false')
    ui_event_bus.raise('session-expired')
    expect(await screen.findByText('Your session has expired. Please sign in again.')).toBeTruthy()
    expect(shell.names()).toEqual(expect.arrayContaining(['refresh_token', 'logout']))
  })

  it('logout with another account still signed in reloads the page; without one it shows the login screen', async () => {
    const reload = vi.spyOn(page, 'reload').mockImplementation(() => {})
    const shell = start(signedInAs('lead').reply('logout', 'null'))
    const button = await screen.findByRole('button', { name: 'Logout' })
    button.click()
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1))

    shell.reply('check_auth', 'false').reply('try_restore_auth', 'null')
    button.click()
    expect(await screen.findByRole('button', { name: 'Sign in' })).toBeTruthy()
    await waitFor(() => expect(path()).toBe('/'))
  })

  it('a press of Logout while the logout runs signs out nobody else', async () => {
    const reload = vi.spyOn(page, 'reload').mockImplementation(() => {})
    const shell = start(signedInAs('lead'))
    const gate = shell.hold('logout')
    const button = (await screen.findByRole('button', { name: 'Logout' })) as HTMLButtonElement
    fireEvent.click(button)
    fireEvent.click(button)
    await waitFor(() => expect(shell.names()).toContain('logout'))
    fireEvent.click(button)
    expect(shell.names().filter((n) => n === 'logout')).toHaveLength(1)
    gate.resolve('null')
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1))
    expect(shell.names().filter((n) => n === 'logout')).toHaveLength(1)
  })

  it('signing out and in as another user shows the new user in the frame', async () => {
    const shell = start(signedInAs('playtester').reply('logout', 'null'))
    await waitFor(() => expect(screen.getAllByRole('link').map((l) => l.textContent)).toEqual(['Games']))
    shell.reply('check_auth', 'false')
    ;(await screen.findByRole('button', { name: 'Logout' })).click()
    await screen.findByRole('button', { name: 'Sign in' })

    shell
      .reply('login', '{"username":"root"}')
      .reply('get_current_user', JSON.stringify({ username: 'root', role: 'admin', must_change_password: false }))
    fireEvent.change(screen.getByLabelText('Server address'), { target: { value: 'build-srv' } })
    fireEvent.change(screen.getByLabelText('Username'), { target: { value: 'root' } })
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } })
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }))
    await waitFor(() => expect(screen.getAllByRole('link').map((l) => l.textContent)).toContain('Admin'))
  })
})
