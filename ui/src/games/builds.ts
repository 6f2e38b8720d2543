// Packaged game builds as the page reads them, and the rules the games screen
// and the build publishing share: this machine's platform, the folder name a
// download goes into, ages and progress.

/** A project that has published builds, with its latest one. */
export interface ProjectWithBuildsInfo {
  repo_id: number
  repo_name: string
  latest_version: string
  latest_platform: string
  latest_config: string
  total_size: number
  published_at: string
  release_notes?: string | null
}

export interface BuildInfo {
  id: number
  version: string
  config: string
  platform: string
  total_size: number
  file_count: number
  created_at: string
  release_notes?: string | null
}

export interface BuildManifest {
  files: Array<{ path: string; size: number }>
  executable_path?: string | null
}

/** The payload of "publish-build-progress" and "download-build-progress". */
export interface BuildProgress {
  phase?: string
  current_file?: string | null
  current_file_index?: number
  total_files?: number
  bytes_processed: number
  total_bytes: number
}

/** The reply of `publish_build`. */
export interface PublishBuildResult {
  build_id: number
  version: string
  platform: string
  file_count: number
  total_size: number
}

/** The build platform of this machine, from the web view's user agent ("win" wins over "mac"). */
export function machine_platform(userAgent: string): string {
  const ua = userAgent.toLowerCase()
  if (ua.includes('win')) return 'Win64'
  if (ua.includes('mac')) return 'Mac'
  if (ua.includes('linux')) return 'Linux'
  return 'Win64'
}

export const NAME_PART_LIMIT = 120

/** A server text made fit for a folder name: runs of other characters become "_", at most 120 characters. */
export function sanitize_name_part(text: string): string {
  const cut = text
    .replace(/[^A-Za-z0-9._]+/g, '_')
    .replace(/^_+|_+$/g, '')
    .slice(0, NAME_PART_LIMIT)
  return cut === '' ? 'build' : cut
}

/**
 * The folder a build is installed into under the chosen one, "{project} v{version} {config}".
 * The backend joins it under the chosen folder with its workspace-safe join, which refuses a
 * name that would lead out of it.
 */
export function build_subfolder(repoName: string, version: string, config: string): string {
  return `${sanitize_name_part(repoName)} v${sanitize_name_part(version)} ${config}`
}

/** "0m ago" up to an hour, "5h ago" up to a day, then the local date. */
export function build_age(at: string, now: number = Date.now()): string {
  const then = new Date(at).getTime()
  if (Number.isNaN(then)) return at
  const ms = Math.max(0, now - then)
  if (ms < 3_600_000) return `${String(Math.floor(ms / 60_000))}m ago`
  if (ms < 86_400_000) return `${String(Math.floor(ms / 3_600_000))}h ago`
  return new Date(then).toLocaleDateString()
}

/** The whole percentage of a download, or null while its size is unknown. */
export function download_percent(progress: BuildProgress | null): number | null {
  if (progress === null || !(progress.total_bytes > 0)) return null
  return Math.min(100, Math.floor((progress.bytes_processed / progress.total_bytes) * 100))
}

/** Whether a manifest path passes the file filter (trimmed, any letter case). */
export function matches_filter(path: string, filter: string): boolean {
  const wanted = filter.trim().toLowerCase()
  return wanted === '' || path.toLowerCase().includes(wanted)
}

/** A failure the user caused by cancelling: its text mentions "cancel" in any letter case. */
export function is_cancel_text(text: string): boolean {
  return text.toLowerCase().includes('cancel')
}
