// The server address as the user types it: a fixed "https://" prefix, the
// host, ":" and the port. A keystroke gives the screen the new host and port
// (a pasted "host:port" fills both); how the screen stores them is its business.
import { address_after_typing, type ServerAddress } from '../lib/server_address'

const BARE_INPUT =
  'bg-transparent px-3 py-2 font-mono text-sm text-ink placeholder:text-ink-3 focus:outline-none disabled:opacity-60'

export type AddressField = 'host' | 'port'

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
  const type = (field: AddressField, typed: string) => onChange(address_after_typing(address, field, typed), field)
  return (
    <div className="flex items-stretch overflow-hidden rounded-md border border-line bg-page focus-within:border-accent">
      <span className="flex items-center border-r border-line bg-subtle px-2.5 font-mono text-xs text-ink-3">https://</span>
      <input
        id={id}
        className={`${BARE_INPUT} min-w-0 flex-1`}
        value={address.host}
        onChange={(event) => type('host', event.target.value)}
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
        onChange={(event) => type('port', event.target.value)}
        inputMode="numeric"
        placeholder="8443"
        disabled={disabled}
        required={required}
      />
    </div>
  )
}
