const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const

/** 20000 → "20,000": a count grouped by thousands, the same on every system. */
export const count_text = (n: number) => n.toLocaleString('en-US')

/** A count and its noun, `one` for one and `many` for any other count: "1 entry", "3 entries", "20,000 entries". */
export const counted = (n: number, one: string, many: string) => `${count_text(n)} ${n === 1 ? one : many}`

/** "1 file", "3 files", "20,000 files". */
export const files_count = (n: number) => counted(n, 'file', 'files')

/** 1024 → "1 KB", 1536 → "1.5 KB": one decimal, a trailing ".0" dropped. */
export function format_bytes(n: number): string {
  if (n === 0) return '0 B'
  const e = Math.min(Math.floor(Math.log(n) / Math.log(1024)), UNITS.length - 1)
  const value = Math.round((n / 1024 ** e) * 10) / 10
  return `${String(value)} ${UNITS[e] ?? 'B'}`
}

/**
 * 1024 → "1.0 KB", 0 → "0 B": always one decimal. The storage figures keep the
 * ".0" so that a column of sizes lines up.
 */
export function format_size_fixed(n: number): string {
  if (n === 0) return '0 B'
  const e = Math.max(0, Math.min(Math.floor(Math.log(n) / Math.log(1024)), UNITS.length - 1))
  return `${(n / 1024 ** e).toFixed(1)} ${UNITS[e] ?? 'B'}`
}

/** The local date-time of an RFC 3339 text, or the text itself when it is no date. */
export function date_time_or_raw(text: string): string {
  const d = new Date(text)
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString()
}

/** The local date of an RFC 3339 text, or the text itself when it is no date. */
export function date_or_raw(text: string): string {
  const d = new Date(text)
  return Number.isNaN(d.getTime()) ? text : d.toLocaleDateString()
}

/** The local date, a blank and the local time in hours and minutes; a text that is no date stays as it is. */
export function date_time_text(at: string): string {
  const d = new Date(at)
  if (Number.isNaN(d.getTime())) return at
  return `${d.toLocaleDateString()} ${d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}`
}

/**
 * A number field's text as the whole number it holds (digits only, blanks
 * around them allowed), or null: an empty field is no number, and is never
 * taken as 0 or a minimum put back under the user's keys.
 */
export function whole_number(text: string): number | null {
  const t = text.trim()
  return /^\d+$/.test(t) ? Number(t) : null
}
