// Every known account in the side bar: make one active, sign one out, forget a
// signed-out one, add one, and sign an account in again when its session is
// gone. Switching the active account reloads the page, so every screen starts
// afresh for the new account.
import { LogOut, Plus, Trash2 } from 'lucide-react'
import { useCallback, useEffect, useState, type FormEvent } from 'react'
import { page } from '../app/page'
import { Button, ErrorBox, Modal, Spinner } from '../components/controls'
import { account_color, url_host, type AccountRow } from '../lib/accounts'
import { command_error_code, command_error_text } from '../lib/errors'
import { ui_event_bus } from '../lib/event_bus'
import { NO_HOST_TEXT, parse_server_address, shows_whole, used_server_url, type ServerAddress } from '../lib/server_address'
import { useLoad } from '../lib/use_load'
import { usePending } from '../lib/use_target'
import { invoke_command } from '../shell/shell_api'
import { SignInFields } from '../sign_in/SignInFields'
import { useSignIn } from '../sign_in/useSignIn'
import { PinningQuestion } from './PinningPrompt'

export const REAUTH_TEXT = 'Session expired for this account. Enter the password to sign in again.'

/** Said under the address of an account kept at one the fields cannot show whole. */
function kept_address_hint(kept: string): string {
  return `This account is kept at ${kept}, which these fields cannot show whole (plain HTTP, a path): signing in uses the address they show.`
}

export function tabs_label(open_tabs: number): string | null {
  if (open_tabs <= 0) return null
  return `${String(open_tabs)} tab${open_tabs > 1 ? 's' : ''}`
}

interface FormTarget {
  serverUrl: string
  /** Host and port as typed (none until the address is typed into): shown as they are, made a URL when the form is sent. */
  typed: ServerAddress | null
  username: string
  /** A known account signing in again, not a new one: decided when the form opens, not by what is typed in it. */
  again: boolean
}

/** `initial`: the list read before the frame was drawn, shown until the panel's own read answers. */
export function AccountsPanel({ onAllSignedOut, initial }: { onAllSignedOut: () => void; initial?: AccountRow[] }) {
  // Read at start, at each change of the accounts and after a forget: only
  // the latest read's reply is shown, and a failed one keeps the list shown
  // (the next "accounts-changed" reads it again).
  const fetchAccounts = useCallback(() => invoke_command('list_accounts'), [])
  const { data, reload } = useLoad(fetchAccounts)
  const accounts: AccountRow[] = Array.isArray(data) ? data : (initial ?? [])
  const [form, setForm] = useState<FormTarget | null>(null)
  const [password, setPassword] = useState('')
  const signIn = useSignIn(
    {
      fetchFailedFirstConnect: 'Could not fetch the server fingerprint: ',
      fetchFailedMismatch: 'Server identity changed. Cannot verify the new fingerprint - contact your admin.',
    },
    async () => {
      // The sign-in succeeded: without the saved tabs the workspace screen starts with none.
      await invoke_command('restore_open_tabs').catch(() => undefined)
      page.reload()
    },
  )
  const { setError, reset } = signIn

  const load = useCallback(() => void reload(), [reload])

  const openForm = useCallback(
    (serverUrl: string, username: string) => {
      reset()
      setPassword('')
      setForm({ serverUrl, typed: null, username, again: serverUrl !== '' && username !== '' })
    },
    [reset],
  )

  // A new account starts at the default server, as the sign-in screen does;
  // an address typed before the settings answer is kept.
  const addAccount = useCallback(() => {
    openForm('', '')
    invoke_command('get_settings').then(
      (settings) => {
        const url = settings.default_server_url
        if (url) setForm((f) => (f !== null && !f.again && f.serverUrl === '' && f.typed === null ? { ...f, serverUrl: url } : f))
      },
      () => undefined,
    )
  }, [openForm])

  useEffect(() => {
    const stopChanged = ui_event_bus.on('accounts-changed', load)
    const stopReauth = ui_event_bus.on('account-reauth-required', ({ serverUrl, username }) => {
      openForm(serverUrl, username)
      setError(REAUTH_TEXT)
    })
    return () => {
      stopChanged()
      stopReauth()
    }
  }, [load, openForm, setError])

  // One account action at a time: a second press while a switch, sign-out or
  // forget runs would send it again.
  const { pending: acting, run: actOnce } = usePending()

  const activate = (row: AccountRow) => {
    if (row.active) return
    if (!row.signed_in) {
      openForm(row.server_url, row.username)
      return
    }
    void actOnce(async () => {
      try {
        await invoke_command('activate_account', { key: row.key })
        page.reload()
      } catch (failure) {
        // Any other failure leaves the active account as it was, still marked in the list.
        if (command_error_code(failure) === 'ACCOUNT_REAUTH_REQUIRED') openForm(row.server_url, row.username)
      }
    })
  }

  const signOut = (row: AccountRow) =>
    actOnce(async () => {
      try {
        await invoke_command('sign_out_account', { key: row.key })
        const stillSignedIn = await invoke_command('check_auth')
        if (stillSignedIn === true) page.reload()
        else onAllSignedOut()
      } catch (failure) {
        // The account stays in the list as signed in, which shows the sign-out did not happen.
        console.error('sign_out_account failed:', command_error_text(failure))
      }
    })

  const forget = (row: AccountRow) =>
    actOnce(async () => {
      try {
        await invoke_command('forget_account', { key: row.key })
        load()
      } catch (failure) {
        // The account stays in the list, which shows it was not forgotten.
        console.error('forget_account failed:', command_error_text(failure))
      }
    })

  const closeForm = () => {
    setForm(null)
    setPassword('')
    reset()
  }

  // The address the fields show, settled (a host typed with ":9443" shows
  // it in the port now), or why it cannot be used, said instead of signing in.
  const submit = (event: FormEvent) => {
    event.preventDefault()
    if (form === null) return
    const used = used_server_url(form.serverUrl, form.typed)
    if (!used.ok || used.url === '') {
      setError(used.ok ? NO_HOST_TEXT : used.refusal)
      return
    }
    if (form.typed !== null) setForm({ ...form, typed: used.address })
    void signIn.submit({ serverUrl: used.url, username: form.username, password })
  }

  return (
    <section aria-label="Accounts" className="flex flex-col gap-1.5">
      <h2 className="px-2 text-[11px] font-semibold uppercase tracking-wider text-ink-3">Accounts</h2>
      <ul className="flex max-h-56 flex-col gap-1 overflow-y-auto">
        {accounts.map((row) => {
          const host = url_host(row.server_url)
          const tabs = tabs_label(row.open_tabs)
          return (
            <li key={row.key} className="group relative">
              <button
                type="button"
                title={`${row.username} @ ${host}${row.signed_in ? '' : ' (signed out)'}`}
                aria-current={row.active ? 'true' : undefined}
                disabled={acting}
                onClick={() => activate(row)}
                className={`flex w-full items-center gap-2.5 rounded-md px-2 py-1.5 pr-8 text-left ${
                  row.active ? 'bg-accent/10 text-accent shadow-glow' : 'text-ink hover:bg-subtle'
                } ${row.signed_in ? '' : 'opacity-50'}`}
              >
                {row.signed_in ? (
                  <span
                    aria-hidden
                    data-testid="account-dot"
                    className="h-2.5 w-2.5 shrink-0 rounded-full"
                    style={{ backgroundColor: account_color(row.key) }}
                  />
                ) : (
                  <span aria-hidden className="h-2.5 w-2.5 shrink-0 rounded-full border-[1.5px] border-[#6b7280]" />
                )}
                <span className="min-w-0 flex-1">
                  <span className="flex items-baseline gap-1.5">
                    <span className="truncate text-sm font-medium">{row.display_name || row.username}</span>
                    {tabs !== null && <span className="shrink-0 text-[11px] text-ink-3">{tabs}</span>}
                  </span>
                  <span className="block truncate font-mono text-[11px] text-ink-3">{host}</span>
                </span>
              </button>
              <button
                type="button"
                aria-label={row.signed_in ? 'Sign out this account' : 'Forget this account'}
                title={row.signed_in ? 'Sign out this account' : 'Forget this account'}
                disabled={acting}
                onClick={(event) => {
                  event.stopPropagation()
                  void (row.signed_in ? signOut(row) : forget(row))
                }}
                className="absolute right-1 top-1/2 -translate-y-1/2 rounded p-1 text-ink-3 opacity-0 hover:bg-subtle hover:text-danger focus:opacity-100 group-hover:opacity-100"
              >
                {row.signed_in ? <LogOut className="h-3.5 w-3.5" /> : <Trash2 className="h-3.5 w-3.5" />}
              </button>
            </li>
          )
        })}
      </ul>
      <button
        type="button"
        onClick={addAccount}
        className="flex items-center gap-2 rounded-md px-2 py-1.5 text-sm text-ink-2 hover:bg-subtle hover:text-ink"
      >
        <Plus className="h-4 w-4" /> Add account
      </button>

      {form !== null && (
        <Modal
          label={form.again ? 'Sign in again' : 'Add account'}
          onEscape={signIn.busy || signIn.prompt !== null ? null : closeForm}
        >
          <form onSubmit={submit} className="flex flex-col gap-4">
            <h2 className="text-lg font-semibold text-ink">{form.again ? 'Sign in again' : 'Add account'}</h2>
            {/* While the question is up its own box shows what went wrong. */}
            {signIn.error !== null && signIn.prompt === null && <ErrorBox>{signIn.error}</ErrorBox>}
            <SignInFields
              idPrefix="account"
              address={form.typed ?? parse_server_address(form.serverUrl)}
              onAddress={(next) => setForm((f) => f && { ...f, typed: next })}
              username={form.username}
              onUsername={(username) => setForm((f) => f && { ...f, username })}
              password={password}
              onPassword={setPassword}
              busy={signIn.busy}
              focus={form.again ? 'password' : 'host'}
              // A kept address the fields cannot show whole (plain HTTP, a path) is not sent behind them, nor
              // replaced unsaid: the hint names it, and the fields show what signing in uses.
              addressHint={
                form.typed === null && form.serverUrl !== '' && !shows_whole(form.serverUrl)
                  ? kept_address_hint(form.serverUrl)
                  : undefined
              }
            />
            <div className="flex justify-end gap-2">
              <Button tone="secondary" disabled={signIn.busy} onClick={closeForm}>
                Cancel
              </Button>
              <Button type="submit" disabled={signIn.busy}>
                {signIn.busy && <Spinner />}
                Sign in
              </Button>
            </div>
          </form>
        </Modal>
      )}
      {/* Over the form, which keeps what was typed and takes the focus back when the question closes. */}
      {form !== null && <PinningQuestion signIn={signIn} wording="panel" error={signIn.error} />}
    </section>
  )
}
