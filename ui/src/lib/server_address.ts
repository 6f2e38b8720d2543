// Server addresses as the screens read and build them. A server is always
// reached over HTTPS, by default on port 8443; a URL built here never has
// another scheme or a path.
//
// A stored address is read as the back end reads it (`normalize_server_url`):
// the scheme's own port when it names none, so "https://srv" (how the back
// end keeps a server on 443) shows port 443, not 8443. What the user puts
// into the host field is taken apart (a scheme, "user@", ":port", a
// trailing "/") only when that cannot surprise a typist: on a paste, on
// leaving the field and when the address is used, never at each key, so
// "srv:9443" typed key by key stays as typed until then. A host with a path
// is refused with a message rather than sent as part of the host.

export const DEFAULT_PORT = '8443'

const WEB_SCHEME = /^(https?):\/\//i
const ANY_SCHEME = /^([a-z][a-z0-9+.-]*):\/\//i

export interface ServerAddress {
  host: string
  port: string
}

/** The port a server is reached on when its address names none: the scheme's own, else 8443. */
function implied_port(scheme: string | undefined): string {
  if (scheme === 'https') return '443'
  if (scheme === 'http') return '80'
  return DEFAULT_PORT
}

/** The authority of a URL-like text: up to the first "/", "?", "#" or "\", without any "user@". */
function authority_of(rest: string): { authority: string; after: string } {
  const end = rest.search(/[/?#\\]/)
  const whole = end < 0 ? rest : rest.slice(0, end)
  const at = whole.lastIndexOf('@')
  return { authority: at < 0 ? whole : whole.slice(at + 1), after: end < 0 ? '' : rest.slice(end) }
}

/** "host:port" (digits) or "[v6]:port" as its two parts; none when no port follows the host. */
function host_and_port(authority: string): { host: string; port: string } | null {
  if (authority.startsWith('[')) {
    const close = authority.indexOf(']')
    const port = close < 0 ? null : /^:(\d+)$/.exec(authority.slice(close + 1))
    return port ? { host: authority.slice(0, close + 1), port: port[1] ?? '' } : null
  }
  const colon = authority.lastIndexOf(':')
  if (colon >= 0 && /^\d+$/.test(authority.slice(colon + 1))) return { host: authority.slice(0, colon), port: authority.slice(colon + 1) }
  return null
}

/**
 * A stored URL as the host and port it names: the text is trimmed (absent
 * counts as empty), a leading "http://" or "https://" and any "user@" are
 * removed and everything from the first "/" on is cut off; a port after the
 * host is taken, else the scheme's own (443 for https, 80 for http), else 8443.
 */
export function parse_server_address(text: string | null | undefined): ServerAddress {
  let rest = (text ?? '').trim()
  const scheme = WEB_SCHEME.exec(rest)?.[1]?.toLowerCase()
  rest = rest.replace(WEB_SCHEME, '')
  const { authority } = authority_of(rest)
  return host_and_port(authority) ?? { host: authority, port: implied_port(scheme) }
}

/** Whether a stored URL is all the fields show: an https address without a path, so sending it as it is sends what is shown. */
export function shows_whole(stored: string): boolean {
  const text = stored.trim()
  if (!/^https:\/\//i.test(text)) return false
  const { after } = authority_of(text.replace(WEB_SCHEME, ''))
  return /^\/*$/.test(after) && !text.slice(0, text.length - after.length).includes('@')
}

/** What the user typed into a host field: the host, and the port when one was typed after it. */
export function split_host_port(typed: string): { host: string; port?: string } {
  const rest = typed.replace(WEB_SCHEME, '')
  const match = /^(.*?):(\d+)$/s.exec(rest)
  if (match) return { host: match[1] ?? '', port: match[2] ?? '' }
  return { host: rest }
}

/**
 * "https://", the trimmed host, ":" and the trimmed port ("8443" when
 * empty); on 443, HTTPS's own port, the port is left out as the back end
 * leaves it out, so the settings saved for a server and its sign-in name it
 * (and its account's settings file) by one text.
 */
export function compose_server_url(host: string, port: string): string {
  const p = port.trim() === '' ? DEFAULT_PORT : port.trim()
  return p === '443' ? `https://${host.trim()}` : `https://${host.trim()}:${p}`
}

/** The fields as the address they stand for, or why they cannot be used. */
export type SettledAddress = { ok: true; address: ServerAddress } | { ok: false; refusal: string }

const refused = (refusal: string): SettledAddress => ({ ok: false, refusal })

/**
 * The host field taken apart into what the fields show and use: blanks
 * around it, "http://" or "https://", "user@" and trailing "/" dropped, a
 * ":port" after the host moved into the port (it wins over the port field).
 * Refused with a message that says what to change: another scheme, a path,
 * a query, blanks inside, a port that is not digits, an IPv6 address
 * without brackets, a port outside 1 to 65535. An empty port stays empty
 * (8443 is applied when the address is made, as its hint shows).
 */
export function settle_server_address(shown: ServerAddress): SettledAddress {
  let text = shown.host.trim()
  const scheme = ANY_SCHEME.exec(text)?.[1]
  if (scheme !== undefined && !WEB_SCHEME.test(text))
    return refused(`The server is reached over HTTPS: type its name or address without "${scheme}://".`)
  text = text.replace(WEB_SCHEME, '')
  const { authority, after } = authority_of(text)
  if (!/^\/*$/.test(after)) {
    const host = host_and_port(authority)?.host ?? authority
    return refused(`A server address holds no path: keep "${host}" and remove "${after}".`)
  }
  if (/\s/.test(authority)) return refused('A server name or address holds no blanks.')
  const bracketed = authority.startsWith('[')
  const colons = authority.split(':').length - 1
  if (!bracketed && colons > 1) return refused(`An IPv6 address goes in brackets: [${authority}].`)
  let host = authority
  let port = shown.port.trim()
  const parts = host_and_port(authority)
  if (parts !== null) {
    host = parts.host
    port = parts.port
  } else if (bracketed && !authority.endsWith(']')) {
    return refused('An IPv6 address goes in brackets, with the port after them: [address]:port.')
  } else if (!bracketed && colons === 1) {
    const after = authority.slice(authority.indexOf(':') + 1)
    if (after !== '') return refused(`"${after}" is no port: a port is a number from 1 to 65535.`)
    host = authority.slice(0, -1)
  }
  if (port !== '' && !/^\d+$/.test(port)) return refused('A port is a number from 1 to 65535.')
  if (port !== '' && (Number(port) < 1 || Number(port) > 65535)) return refused(`Port ${port} does not exist: a port is a number from 1 to 65535.`)
  return { ok: true, address: { host, port } }
}

/** The fields settled when they can be, else as they are (the refusal is told when the address is used). */
export function settled_or_shown(shown: ServerAddress): ServerAddress {
  const settled = settle_server_address(shown)
  if (!settled.ok) return shown
  const { address } = settled
  return address.host === shown.host && address.port === shown.port ? shown : address
}

/** A sign-in's refusal of a blank host (a settings form takes it as no default server). */
export const NO_HOST_TEXT = "Type the server's name or address."

/** The URL a form sends, or why it cannot: '' for a blank host (no address). */
export type UsedUrl = { ok: true; url: string; address: ServerAddress } | { ok: false; refusal: string }

/**
 * The address a form holding a stored URL stands for: the stored URL as it
 * came while nothing was typed into the address (`typed` null) and the
 * fields show all of it (see `shows_whole`; always, with `keepStored`, for a
 * form that only stores it), else host and port as the fields settle them,
 * "8443" applied only here, when the address is used, so a port field
 * emptied while typing stays empty. A blank host is no address.
 */
export function used_server_url(stored: string, typed: ServerAddress | null, keepStored = false): UsedUrl {
  const shown = typed ?? parse_server_address(stored)
  if (typed === null && (keepStored || shows_whole(stored))) return { ok: true, url: stored, address: shown }
  const settled = settle_server_address(shown)
  if (!settled.ok) return settled
  const { address } = settled
  return { ok: true, url: address.host === '' ? '' : compose_server_url(address.host, address.port), address }
}

/** A port field keeps digits only. */
export function port_digits(typed: string): string {
  return typed.replace(/\D/g, '')
}

/**
 * The address after an edit of the host or the port field: a host is kept
 * as typed, and taken apart (a ":port" after it fills the port) only when it
 * was pasted or dropped in whole; a port field keeps digits only.
 */
export function address_after_typing(shown: ServerAddress, field: 'host' | 'port', typed: string, pasted = false): ServerAddress {
  if (field === 'port') return { host: shown.host, port: port_digits(typed) }
  const next = { host: typed, port: shown.port }
  return pasted ? settled_or_shown(next) : next
}
