// The user's answer to a question of consent (a forced sync, the offer to
// replace kept files, a restore) names the files agreed to and sends back
// the stamps the question carried for them: the backend then replaces a
// file only while it is still the one the user was shown, and keeps one
// saved again since.
import type { StampedPath } from './types'

/** The consent arguments of `sync_files` and the restores: none when nothing was agreed to. */
export interface Consent {
  overwrite?: string[]
  overwriteStamps?: StampedPath[]
}

/** A yes to `paths`, with their `stamps` from the question. */
export function consent_to(paths: readonly string[], stamps: readonly StampedPath[]): Consent {
  if (paths.length === 0) return {}
  const asked = new Set(paths)
  return { overwrite: [...paths], overwriteStamps: stamps.filter((s) => asked.has(s.path)) }
}
