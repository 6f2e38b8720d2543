// Shown instead of the application while the signed-in user still has a
// temporary password.
import { ShieldAlert } from 'lucide-react'
import { useState, type FormEvent } from 'react'
import { Button, ErrorBox, Field, Spinner, TextInput } from '../components/controls'
import { credentials_error_text } from '../lib/errors'
import { invoke_command } from '../shell/shell_api'

export const MIN_PASSWORD_LENGTH = 8

/** The first rule the new password breaks, or null. */
export function password_change_problem(current: string, next: string, confirmation: string): string | null {
  if (next.length < MIN_PASSWORD_LENGTH) return 'New password must be at least 8 characters.'
  if (next === current) return 'New password must differ from the current one.'
  if (confirmation !== next) return 'Passwords do not match.'
  return null
}

export function PasswordChangeScreen({ username, onChanged }: { username: string; onChanged: () => void }) {
  const [current, setCurrent] = useState('')
  const [next, setNext] = useState('')
  const [confirmation, setConfirmation] = useState('')
  const [error, setError] = useState<string | null>(null)
  const [busy, setBusy] = useState(false)

  const submit = async (event: FormEvent) => {
    event.preventDefault()
    setError(null)
    const problem = password_change_problem(current, next, confirmation)
    if (problem !== null) {
      setError(problem)
      return
    }
    setBusy(true)
    try {
      await invoke_command('change_password', { currentPassword: current, newPassword: next })
      onChanged()
    } catch (failure) {
      // A wrong current password is refused like a wrong sign-in.
      setError(credentials_error_text(failure))
    } finally {
      setBusy(false)
    }
  }

  return (
    <div className="flex min-h-screen items-center justify-center bg-page p-6">
      <form
        onSubmit={(event) => void submit(event)}
        aria-label="Set a new password"
        className="flex w-full max-w-md flex-col gap-5 rounded-2xl border border-line-subtle bg-surface p-8 shadow-xl"
      >
        <div className="flex flex-col items-center gap-3 text-center">
          <ShieldAlert aria-hidden className="h-12 w-12 text-amber-500" />
          <h1 className="text-2xl font-semibold text-ink">Set a new password</h1>
          <p className="text-sm text-ink-2">
            Your account <span className="font-mono text-ink">{username}</span> is using a temporary password. Choose a
            new one before continuing.
          </p>
        </div>
        {error !== null && <ErrorBox>{error}</ErrorBox>}
        <Field label="Current password" htmlFor="pw-current">
          <TextInput
            id="pw-current"
            type="password"
            autoFocus
            value={current}
            onChange={(event) => setCurrent(event.target.value)}
            autoComplete="current-password"
            disabled={busy}
          />
        </Field>
        <Field label="New password" htmlFor="pw-new" hint="At least 8 characters.">
          <TextInput
            id="pw-new"
            type="password"
            value={next}
            onChange={(event) => setNext(event.target.value)}
            autoComplete="new-password"
            disabled={busy}
          />
        </Field>
        <Field label="Confirm new password" htmlFor="pw-confirm">
          <TextInput
            id="pw-confirm"
            type="password"
            value={confirmation}
            onChange={(event) => setConfirmation(event.target.value)}
            autoComplete="new-password"
            disabled={busy}
          />
        </Field>
        <Button type="submit" disabled={busy} className="w-full py-2.5">
          {busy && <Spinner />}
          Update password
        </Button>
        <p className="text-center text-xs text-ink-3">
          After updating, you will be asked to sign in again with the new password.
        </p>
      </form>
    </div>
  )
}
