const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const

/** 1024 → "1 KB", 1536 → "1.5 KB": one decimal, a trailing ".0" dropped. */
export function format_bytes(n: number): string {
  if (n === 0) return '0 B'
  const e = Math.min(Math.floor(Math.log(n) / Math.log(1024)), UNITS.length - 1)
  const value = Math.round((n / 1024 ** e) * 10) / 10
  return `${String(value)} ${UNITS[e] ?? 'B'}`
}

/** The local date, a blank and the local time in hours and minutes; a text that is no date stays as it is. */
export function date_time_text(at: string): string {
  const d = new Date(at)
  if (Number.isNaN(d.getTime())) return at
  return `${d.toLocaleDateString()} ${d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}`
}
