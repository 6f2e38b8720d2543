// Texts shared by the history views.

export { date_time_or_raw } from '../lib/format'

export const short_hash = (hash: string, length = 8) => hash.slice(0, length)

export const last_segment = (path: string) => path.slice(path.lastIndexOf('/') + 1)
