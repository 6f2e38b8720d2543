// What a signed-out user sees: server address, user name and password.
import { useEffect, useState, type FormEvent } from 'react'
import { Button, ErrorBox, Field, Modal, Spinner, TextInput, WarningBox } from '../components/controls'
import { Logo } from '../components/Logo'
import { ServerAddressInput } from '../components/ServerAddressInput'
import {
  compose_server_url,
  DEFAULT_PORT,
  parse_server_address,
  port_digits,
  split_host_port,
} from '../lib/server_address'
import { invoke_command } from '../shell/shell_api'
import { useSignIn } from '../sign_in/useSignIn'
import { PinningPrompt } from './PinningPrompt'

export function LoginScreen({ expiredMessage, onSignedIn }: { expiredMessage: string; onSignedIn: () => Promise<void> | void }) {
  const [host, setHost] = useState('')
  const [port, setPort] = useState(DEFAULT_PORT)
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
        if (settings.default_server_url) {
          const address = parse_server_address(settings.default_server_url)
          setHost(address.host)
          setPort(address.port)
        }
        if (settings.default_username) setUsername(settings.default_username)
      },
      () => undefined,
    )
    return () => {
      current = false
    }
  }, [])

  const typeHost = (typed: string) => {
    const split = split_host_port(typed)
    setHost(split.host)
    if (split.port !== undefined) setPort(split.port)
  }

  const submit = (event: FormEvent) => {
    event.preventDefault()
    void signIn.submit({ serverUrl: compose_server_url(host, port), username, password })
  }

  return (
    <div className="flex min-h-screen items-center justify-center bg-page p-6">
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
        {expiredMessage !== '' && signIn.error === null && <WarningBox>{expiredMessage}</WarningBox>}
        {signIn.error !== null && <ErrorBox>{signIn.error}</ErrorBox>}
        <Field
          label="Server address"
          htmlFor="login-host"
          hint="HTTPS is required. Default port 8443; change it only if your admin runs the server on another port."
        >
          <ServerAddressInput
            id="login-host"
            host={host}
            port={port}
            portLabel="Port"
            onHost={typeHost}
            onPort={(typed) => setPort(port_digits(typed))}
            disabled={signIn.busy}
            required
          />
        </Field>
        <Field label="Username" htmlFor="login-username">
          <TextInput
            id="login-username"
            value={username}
            onChange={(event) => setUsername(event.target.value)}
            autoComplete="username"
            autoCapitalize="off"
            spellCheck={false}
            disabled={signIn.busy}
            required
          />
        </Field>
        <Field label="Password" htmlFor="login-password">
          <TextInput
            id="login-password"
            type="password"
            value={password}
            onChange={(event) => setPassword(event.target.value)}
            autoComplete="current-password"
            disabled={signIn.busy}
            required
          />
        </Field>
        <Button type="submit" disabled={signIn.busy} className="w-full py-2.5">
          {signIn.busy ? (
            <>
              <Spinner /> Signing in...
            </>
          ) : (
            'Sign in'
          )}
        </Button>
      </form>
      {signIn.prompt !== null && (
        <Modal label={signIn.prompt.kind === 'mismatch' ? 'Server identity changed' : 'Verify server identity'} wide>
          <PinningPrompt
            kind={signIn.prompt.kind}
            report={signIn.prompt.report}
            previous={signIn.prompt.previous}
            wording="login"
            busy={signIn.busy}
            onTrust={() => void signIn.trust()}
            onCancel={signIn.cancel}
          />
        </Modal>
      )}
    </div>
  )
}
