// Server addresses as the screens read and build them. A server is always
// reached over HTTPS, by default on port 8443; a URL built here never has
// another scheme or a path.

export const DEFAULT_PORT = '8443'

const SCHEME = /^https?:\/\//i

export interface ServerAddress {
  host: string
  port: string
}

/** A stored URL (or pasted text) as host and port; the port defaults to 8443. */
export function parse_server_address(text: string | null | undefined): ServerAddress {
  let rest = (text ?? '').trim().replace(SCHEME, '')
  const slash = rest.indexOf('/')
  if (slash >= 0) rest = rest.slice(0, slash)
  const colon = rest.lastIndexOf(':')
  if (colon >= 0 && /^\d+$/.test(rest.slice(colon + 1))) {
    return { host: rest.slice(0, colon), port: rest.slice(colon + 1) }
  }
  return { host: rest, port: DEFAULT_PORT }
}

/** What the user typed into a host field: the host, and the port when one was typed after it. */
export function split_host_port(typed: string): { host: string; port?: string } {
  const rest = typed.replace(SCHEME, '')
  const match = /^(.*?):(\d+)$/s.exec(rest)
  if (match) return { host: match[1] ?? '', port: match[2] ?? '' }
  return { host: rest }
}

export function compose_server_url(host: string, port: string): string {
  const p = port.trim()
  return `https://${host.trim()}:${p === '' ? DEFAULT_PORT : p}`
}

/**
 * The address a form holding a stored URL stands for: the stored URL as it
 * came while nothing was typed into the address (`typed` null), else host
 * and port as typed, "8443" applied only here, when the address is used, so
 * a port field emptied while typing stays empty. A blank host is no address.
 */
export function typed_server_url(stored: string, typed: ServerAddress | null): string {
  if (typed === null) return stored
  return typed.host.trim() === '' ? '' : compose_server_url(typed.host, typed.port)
}

/** A port field keeps digits only. */
export function port_digits(typed: string): string {
  return typed.replace(/\D/g, '')
}

/**
 * The address after a keystroke in the host or the port field: a host typed
 * with ":port" after it fills the port too, and a port field keeps digits only.
 */
export function address_after_typing(shown: ServerAddress, field: 'host' | 'port', typed: string): ServerAddress {
  if (field === 'port') return { host: shown.host, port: port_digits(typed) }
  const split = split_host_port(typed)
  return { host: split.host, port: split.port ?? shown.port }
}
