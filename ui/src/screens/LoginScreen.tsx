// What a signed-out user sees: server address, user name and password.
import { useEffect, useState, type FormEvent } from 'react'
import { Button, ErrorBox, Spinner, WarningBox } from '../components/controls'
import { Logo } from '../components/Logo'
import { DEFAULT_PORT, NO_HOST_TEXT, parse_server_address, used_server_url, type ServerAddress } from '../lib/server_address'
import { invoke_command } from '../shell/shell_api'
import { SignInFields } from '../sign_in/SignInFields'
import { useSignIn } from '../sign_in/useSignIn'
import { PinningQuestion } from './PinningPrompt'

export function LoginScreen({ expiredMessage, onSignedIn }: { expiredMessage: string; onSignedIn: () => Promise<void> | void }) {
  const [address, setAddress] = useState<ServerAddress>({ host: '', port: DEFAULT_PORT })
  const [username, setUsername] = useState('')
  const [password, setPassword] = useState('')
  const signIn = useSignIn(
    {
      fetchFailedFirstConnect: 'Could not reach server to fetch its fingerprint: ',
      fetchFailedMismatch:
        'Server identity changed. Cannot verify the new fingerprint -- contact your admin before proceeding.',
    },
    onSignedIn,
  )

  useEffect(() => {
    let current = true
    invoke_command('get_settings').then(
      (settings) => {
        if (!current) return
        if (settings.default_server_url) setAddress(parse_server_address(settings.default_server_url))
        if (settings.default_username) setUsername(settings.default_username)
      },
      // Stored settings only prefill the form: without them the user types the address.
      () => undefined,
    )
    return () => {
      current = false
    }
  }, [])

  // The address as the fields settle it (a host typed with ":9443" shows it
  // in the port now), or why it cannot be used, said instead of signing in.
  const submit = (event: FormEvent) => {
    event.preventDefault()
    const used = used_server_url('', address)
    if (!used.ok || used.url === '') {
      signIn.setError(used.ok ? NO_HOST_TEXT : used.refusal)
      return
    }
    setAddress(used.address)
    void signIn.submit({ serverUrl: used.url, username, password })
  }

  return (
    // The card stands at a fixed height and its messages come under the
    // button: an error that appears moves nothing the user is pointing at.
    <div className="flex min-h-screen items-start justify-center bg-page px-6 pb-6 pt-[10vh]">
      <form
        onSubmit={submit}
        aria-label="Sign in"
        className="flex w-full max-w-md flex-col gap-5 rounded-2xl border border-line-subtle bg-surface p-8 shadow-xl"
      >
        <div className="flex flex-col items-center gap-3 text-center">
          <Logo />
          <h1 className="text-2xl font-semibold text-ink">Welcome to Quarvell</h1>
          <p className="text-sm text-ink-2">Sign in to your account</p>
        </div>
        <SignInFields
          idPrefix="login"
          address={address}
          onAddress={setAddress}
          username={username}
          onUsername={setUsername}
          password={password}
          onPassword={setPassword}
          busy={signIn.busy}
          addressHint="HTTPS is required. Default port 8443; change it only if your admin runs the server on another port."
          rememberable
        />
        <Button type="submit" disabled={signIn.busy} className="w-full py-2.5">
          {signIn.busy ? (
            <>
              <Spinner /> Signing in...
            </>
          ) : (
            'Sign in'
          )}
        </Button>
        {expiredMessage !== '' && signIn.error === null && <WarningBox>{expiredMessage}</WarningBox>}
        {signIn.error !== null && <ErrorBox>{signIn.error}</ErrorBox>}
      </form>
      <PinningQuestion signIn={signIn} wording="login" />
    </div>
  )
}
