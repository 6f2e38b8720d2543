// The server address as the user types it: a fixed "https://" prefix, the
// host, ":" and the port. What a keystroke does to the stored address is the
// screen's business.

const BARE_INPUT =
  'bg-transparent px-3 py-2 font-mono text-sm text-ink placeholder:text-ink-3 focus:outline-none disabled:opacity-60'

export function ServerAddressInput({
  id,
  host,
  port,
  portLabel,
  onHost,
  onPort,
  disabled,
  required,
}: {
  id: string
  host: string
  port: string
  portLabel: string
  onHost: (typed: string) => void
  onPort: (typed: string) => void
  disabled?: boolean
  required?: boolean
}) {
  return (
    <div className="flex items-stretch overflow-hidden rounded-md border border-line bg-page focus-within:border-accent">
      <span className="flex items-center border-r border-line bg-subtle px-2.5 font-mono text-xs text-ink-3">https://</span>
      <input
        id={id}
        className={`${BARE_INPUT} min-w-0 flex-1`}
        value={host}
        onChange={(event) => onHost(event.target.value)}
        autoCapitalize="off"
        autoCorrect="off"
        autoComplete="off"
        spellCheck={false}
        placeholder="server.example.com"
        disabled={disabled}
        required={required}
      />
      <span className="flex items-center px-1 font-mono text-ink-3">:</span>
      <input
        aria-label={portLabel}
        className={`${BARE_INPUT} w-20 shrink-0`}
        value={port}
        onChange={(event) => onPort(event.target.value)}
        inputMode="numeric"
        placeholder="8443"
        disabled={disabled}
        required={required}
      />
    </div>
  )
}
