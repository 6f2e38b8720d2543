// The server address as the user types it: a fixed "https://" prefix, the
// host, ":" and the port. An edit gives the screen the new host and port;
// how the screen stores them is its business. The host is kept as typed key
// by key, and taken apart (a pasted "https://srv:9443/" fills both fields)
// when it is pasted or dropped in whole and when the user leaves the field:
// never under the keys, where moving the digits typed after a ":" into the
// port would scatter a typist's "srv:9443". What cannot be taken apart (a
// path) stays as typed; the screen says why when the address is used.
import type { ChangeEvent } from 'react'
import { address_after_typing, settle_server_address, type ServerAddress } from '../lib/server_address'

const BARE_INPUT =
  'bg-transparent px-3 py-2 font-mono text-sm text-ink placeholder:text-ink-3 focus:outline-none disabled:opacity-60'

export type AddressField = 'host' | 'port'

/** Whether an edit put text in whole (a paste, a drop) rather than typed it. */
function put_in_whole(event: ChangeEvent<HTMLInputElement>): boolean {
  const kind = (event.nativeEvent as Partial<InputEvent>).inputType
  return typeof kind === 'string' && kind.startsWith('insertFrom')
}

export function ServerAddressInput({
  id,
  address,
  portLabel,
  onChange,
  disabled,
  required,
  autoFocus,
}: {
  id: string
  address: ServerAddress
  portLabel: string
  onChange: (next: ServerAddress, typedInto: AddressField) => void
  disabled?: boolean
  required?: boolean
  autoFocus?: boolean
}) {
  const edit = (field: AddressField, event: ChangeEvent<HTMLInputElement>) =>
    onChange(address_after_typing(address, field, event.target.value, field === 'host' && put_in_whole(event)), field)
  // Leaving the host: taken apart as it will be used, so the fields show what is sent.
  const leave = () => {
    const settled = settle_server_address(address)
    if (settled.ok && (settled.address.host !== address.host || settled.address.port !== address.port)) onChange(settled.address, 'host')
  }
  return (
    <div className="flex items-stretch overflow-hidden rounded-md border border-line bg-page focus-within:border-accent">
      <span className="flex items-center border-r border-line bg-subtle px-2.5 font-mono text-xs text-ink-3">https://</span>
      <input
        id={id}
        className={`${BARE_INPUT} min-w-0 flex-1`}
        value={address.host}
        onChange={(event) => edit('host', event)}
        onBlur={leave}
        autoCapitalize="off"
        autoCorrect="off"
        autoComplete="off"
        spellCheck={false}
        placeholder="server.example.com"
        autoFocus={autoFocus}
        disabled={disabled}
        required={required}
      />
      <span className="flex items-center px-1 font-mono text-ink-3">:</span>
      <input
        aria-label={portLabel}
        className={`${BARE_INPUT} w-20 shrink-0`}
        value={address.port}
        onChange={(event) => edit('port', event)}
        inputMode="numeric"
        placeholder="8443"
        disabled={disabled}
        required={required}
      />
    </div>
  )
}
