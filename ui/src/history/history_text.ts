// Texts shared by the history views.

/** The local date-time of an RFC 3339 text, or the text itself when it is no date. */
export function date_time_or_raw(text: string): string {
  const d = new Date(text)
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString()
}

export const short_hash = (hash: string, length = 8) => hash.slice(0, length)

/** "1 file", "3 files". */
export const files_count = (n: number) => `${String(n)} ${n === 1 ? 'file' : 'files'}`

export const last_segment = (path: string) => path.slice(path.lastIndexOf('/') + 1)
