// Texts shared by the history views.

export { date_time_or_raw } from '../lib/format'

export const short_hash = (hash: string, length = 8) => hash.slice(0, length)

/** "1 file", "3 files". */
export const files_count = (n: number) => `${String(n)} ${n === 1 ? 'file' : 'files'}`

export const last_segment = (path: string) => path.slice(path.lastIndexOf('/') + 1)
