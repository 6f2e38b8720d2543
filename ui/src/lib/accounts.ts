// What marks an account on screen.

const ACCOUNT_COLORS = ['#22d3ee', '#a78bfa', '#f472b6', '#34d399', '#fbbf24', '#60a5fa'] as const

/** The colour of an account's dot: a 32-bit hash of its key over UTF-16 code units. */
export function account_color(key: string): string {
  let h = 0
  for (let i = 0; i < key.length; i++) h = (Math.imul(h, 31) + key.charCodeAt(i)) >>> 0
  return ACCOUNT_COLORS[h % ACCOUNT_COLORS.length] ?? ACCOUNT_COLORS[0]
}

/** The host of a URL, with its port when it is not the scheme's default; the text itself when no URL. */
export function url_host(url: string): string {
  try {
    return new URL(url).host
  } catch {
    return url
  }
}

/** One row of `list_accounts`. */
export interface AccountRow {
  key: string
  server_url: string
  username: string
  display_name: string
  signed_in: boolean
  active: boolean
  open_tabs: number
}
