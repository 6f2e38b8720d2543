// Every form with a server address (the sign-in screen, Add account, Sign in
// again, Settings) against one table: what its fields show of a stored
// address, of a host typed key by key and of one pasted, and what it sends.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { page } from '../app/page'
import { ui_event_bus } from '../lib/event_bus'
import { AccountsPanel } from '../screens/AccountsPanel'
import { LoginScreen } from '../screens/LoginScreen'
import { SettingsScreen } from '../screens/SettingsScreen'
import { installFakeShell, type FakeShell } from '../test/fake-shell'

interface Form {
  /** The box holding the fields. */
  box: HTMLElement
  host: HTMLInputElement
  port: HTMLInputElement
  /** Presses the form's button that uses the address. */
  use: () => void
}

interface Place {
  name: string
  /** The command that carries the address when it is used, and where in its arguments. */
  sent: (shell: FakeShell) => string | undefined
  open: (stored: string) => Promise<{ shell: FakeShell; form: Form }>
}

const SETTINGS = (stored: string) => ({
  default_server_url: stored,
  default_username: 'dee',
  default_repos_path: '/home/dee/Quarvell',
  theme: 'dark',
  show_hidden_files: false,
  auto_sync_interval: 0,
  parallel_uploads: 16,
})

const login_url = (shell: FakeShell) =>
  (shell.calls.find((c) => c.name === 'login')?.args as { serverUrl?: string } | undefined)?.serverUrl

async function sign_in_form(box: () => HTMLElement | Promise<HTMLElement>, shell: FakeShell): Promise<{ shell: FakeShell; form: Form }> {
  const form = await box()
  const field = (label: string) => within(form).getByLabelText(label) as HTMLInputElement
  fireEvent.change(field('Username'), { target: { value: 'dee' } })
  fireEvent.change(field('Password'), { target: { value: 'pw' } })
  return {
    shell,
    form: { box: form, host: field('Server address'), port: field('Port'), use: () => fireEvent.click(within(form).getByRole('button', { name: 'Sign in' })) },
  }
}

const PLACES: Place[] = [
  {
    name: 'the sign-in screen',
    sent: login_url,
    open: async (stored) => {
      const shell = installFakeShell().reply('get_settings', JSON.stringify(SETTINGS(stored))).fail('login', '{"code":"AUTH_FAILED","error":"no"}')
      render(<LoginScreen expiredMessage="" onSignedIn={() => {}} />)
      const opened = await sign_in_form(() => screen.getByRole('form', { name: 'Sign in' }), shell)
      if (stored !== '') await waitFor(() => expect(opened.form.host.value).not.toBe(''))
      return opened
    },
  },
  {
    name: 'Add account',
    sent: login_url,
    open: async (stored) => {
      const shell = installFakeShell()
        .reply('list_accounts', '[]')
        .reply('get_settings', JSON.stringify(SETTINGS(stored)))
        .fail('login', '{"code":"AUTH_FAILED","error":"no"}')
      vi.spyOn(page, 'reload').mockImplementation(() => {})
      render(<AccountsPanel onAllSignedOut={() => {}} />)
      fireEvent.click(screen.getByRole('button', { name: /Add account/ }))
      const opened = await sign_in_form(() => screen.findByRole('dialog', { name: 'Add account' }), shell)
      if (stored !== '') await waitFor(() => expect(opened.form.host.value).not.toBe(''))
      return opened
    },
  },
  {
    name: 'Sign in again',
    sent: login_url,
    open: async (stored) => {
      const shell = installFakeShell().reply('list_accounts', '[]').fail('login', '{"code":"AUTH_FAILED","error":"no"}')
      vi.spyOn(page, 'reload').mockImplementation(() => {})
      render(<AccountsPanel onAllSignedOut={() => {}} />)
      // An account with no address kept is no account: the form's own test is Add account's.
      act(() => ui_event_bus.raise('account-reauth-required', { serverUrl: stored === '' ? 'https://kept' : stored, username: 'dee' }))
      const opened = await sign_in_form(() => screen.findByRole('dialog', { name: 'Sign in again' }), shell)
      if (stored === '') {
        fireEvent.change(opened.form.host, { target: { value: '' } })
        fireEvent.change(opened.form.port, { target: { value: '8443' } })
      }
      return opened
    },
  },
  {
    name: 'Settings',
    sent: (shell) =>
      (shell.calls.find((c) => c.name === 'save_settings')?.args as { settings?: { default_server_url?: string } } | undefined)?.settings
        ?.default_server_url,
    open: async (stored) => {
      const shell = installFakeShell().reply('get_settings', JSON.stringify(SETTINGS(stored))).reply('save_settings', 'null')
      render(<SettingsScreen />)
      const port = (await screen.findByLabelText('Default port')) as HTMLInputElement
      const box = port.closest('section') as HTMLElement
      return {
        shell,
        form: { box, host: screen.getByLabelText('Default Server address'), port, use: () => fireEvent.click(screen.getByRole('button', { name: 'Save' })) },
      }
    },
  },
]

/** Keys typed one at a time where the caret is (at the end), as the window gives them. */
function type_keys(field: HTMLInputElement, text: string) {
  act(() => field.focus())
  for (const key of text) {
    fireEvent.keyDown(field, { key })
    fireEvent.input(field, { target: { value: field.value + key }, inputType: 'insertText', data: key })
  }
}

/** Text pasted over the whole field. */
function paste(field: HTMLInputElement, text: string) {
  act(() => field.focus())
  fireEvent.input(field, { target: { value: text }, inputType: 'insertFromPaste' })
}

type Step = { type: string } | { paste: string } | { clear: true } | { leave: true } | { port: string }

const CASES: Array<{
  name: string
  stored: string
  steps: Step[]
  /** Host and port shown once the steps are done. */
  shown: [string, string]
  /** Shown after the address is used. */
  used?: [string, string]
  /** What is sent, by place ('*': any other); null: nothing is sent and `refusal` is said. */
  url: Record<string, string> | null
  refusal?: string
}> = [
  {
    name: 'a server on 443, stored as the back end keeps it, shows 443 and is used so',
    stored: 'https://srv',
    steps: [],
    shown: ['srv', '443'],
    url: { '*': 'https://srv' },
  },
  {
    name: 'a stored 9443 holds',
    stored: 'https://srv:9443',
    steps: [],
    shown: ['srv', '9443'],
    url: { '*': 'https://srv:9443' },
  },
  {
    name: 'port 443 typed is sent in the form the back end keeps, which names the account and its settings',
    stored: 'https://old:8443',
    steps: [{ clear: true }, { type: 'srv' }, { port: '443' }],
    shown: ['srv', '443'],
    url: { '*': 'https://srv' },
  },
  {
    name: '"srv:9443" typed key by key stays as typed, and is taken apart when used',
    stored: '',
    steps: [{ clear: true }, { type: 'srv:9443' }],
    shown: ['srv:9443', '8443'],
    used: ['srv', '9443'],
    url: { '*': 'https://srv:9443' },
  },
  {
    name: '"srv:9443" typed key by key is taken apart when the field is left',
    stored: '',
    steps: [{ clear: true }, { type: 'srv:9443' }, { leave: true }],
    shown: ['srv', '9443'],
    url: { '*': 'https://srv:9443' },
  },
  {
    name: 'an address pasted as copied from a browser fills both fields at once',
    stored: 'https://old:8443',
    steps: [{ paste: 'https://srv:9443/' }],
    shown: ['srv', '9443'],
    url: { '*': 'https://srv:9443' },
  },
  {
    name: 'a host with a path is refused, not sent as a host',
    stored: '',
    steps: [{ clear: true }, { type: 'srv/qv' }],
    shown: ['srv/qv', '8443'],
    used: ['srv/qv', '8443'],
    url: null,
    refusal: 'A server address holds no path: keep "srv" and remove "/qv".',
  },
]

describe('the server fields of every form', () => {
  afterEach(() => vi.restoreAllMocks())

  for (const place of PLACES) {
    it.each(CASES)(`${place.name}: $name`, async ({ stored, steps, shown, used, url, refusal }) => {
      const { shell, form } = await place.open(stored)
      for (const step of steps) {
        if ('clear' in step) fireEvent.change(form.host, { target: { value: '' } })
        if ('type' in step) type_keys(form.host, step.type)
        if ('paste' in step) paste(form.host, step.paste)
        if ('leave' in step) fireEvent.blur(form.host)
        if ('port' in step) fireEvent.change(form.port, { target: { value: step.port } })
      }
      expect([form.host.value, form.port.value]).toEqual(shown)
      form.use()
      if (url === null) {
        await waitFor(() => expect(screen.getAllByRole('alert').map((a) => a.textContent).join(' ')).toContain(refusal))
        expect(place.sent(shell)).toBeUndefined()
      } else {
        await waitFor(() => expect(place.sent(shell)).toBe(url[place.name] ?? url['*']))
      }
      expect([form.host.value, form.port.value]).toEqual(used ?? shown)
    })
  }
})
