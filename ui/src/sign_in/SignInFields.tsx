// The fields of a sign-in, shared by the login screen and the accounts panel's
// form: server address (host and port), user name and password.
import { ServerAddressInput } from '../components/ServerAddressInput'
import { Field, TextInput } from '../components/controls'
import type { ServerAddress } from '../lib/server_address'

export function SignInFields({
  idPrefix,
  address,
  onAddress,
  username,
  onUsername,
  password,
  onPassword,
  busy,
  addressHint,
  rememberable = false,
  focus,
}: {
  /** Makes the fields' ids: "{idPrefix}-host", "-username", "-password". */
  idPrefix: string
  address: ServerAddress
  onAddress: (next: ServerAddress) => void
  username: string
  onUsername: (typed: string) => void
  password: string
  onPassword: (typed: string) => void
  busy: boolean
  addressHint?: string
  /** Lets the browser offer the saved user name and password. */
  rememberable?: boolean
  /** The field that takes the focus: the host of an empty form, the password once server and user are known. */
  focus?: 'host' | 'password'
}) {
  return (
    <>
      <Field label="Server address" htmlFor={`${idPrefix}-host`} hint={addressHint}>
        <ServerAddressInput
          id={`${idPrefix}-host`}
          address={address}
          portLabel="Port"
          onChange={onAddress}
          disabled={busy}
          required
          autoFocus={focus === 'host'}
        />
      </Field>
      <Field label="Username" htmlFor={`${idPrefix}-username`}>
        <TextInput
          id={`${idPrefix}-username`}
          value={username}
          onChange={(event) => onUsername(event.target.value)}
          autoComplete={rememberable ? 'username' : undefined}
          autoCapitalize="off"
          spellCheck={false}
          disabled={busy}
          required
        />
      </Field>
      <Field label="Password" htmlFor={`${idPrefix}-password`}>
        <TextInput
          id={`${idPrefix}-password`}
          type="password"
          autoFocus={focus === 'password'}
          value={password}
          onChange={(event) => onPassword(event.target.value)}
          autoComplete={rememberable ? 'current-password' : undefined}
          disabled={busy}
          required
        />
      </Field>
    </>
  )
}
