// The records the workspace screen reads from the backend, with the fields it uses.

export interface Repository {
  id: number | string
  name: string
  server_url?: string | null
  local_path?: string | null
  workspace_id: string
  account_key?: string | null
  workspace_name?: string | null
}

export interface RepositoryInfo {
  id: number | string
  name: string
  description?: string | null
  created_at?: string | null
}

export interface OpenTabsState {
  tabs: Repository[]
  active_tab_id?: string | null
  active_account?: string | null
}

export interface FileEntry {
  path: string
  status: string
  sync_status: string
  is_locked: boolean
  locked_by?: string | null
  version: number
  modified?: boolean
  file_size?: number | null
}

export interface LockInfo {
  path: string
  locked_by: string
  acquired_at?: string | null
  expires_at?: string | null
  is_owned: boolean
}

export interface Changelist {
  id: number
  name: string
  description?: string | null
  files: string[]
  created_at?: string | null
}

export interface HistoryFileEntry {
  path: string
  revision_number: number
  file_size: number
}

export interface HistoryEntry {
  commit_hash: string
  message?: string | null
  author: string
  created_at: string
  files: HistoryFileEntry[]
}

export interface UploadProgress {
  workspace_id?: string | null
  current_file: string
  current_file_index: number
  total_files: number
  bytes_uploaded: number
  total_bytes: number
  speed_bytes_per_sec: number
  eta_seconds: number
  phase: string
  active_uploads: number
  current_concurrency: number
}

export interface DownloadProgress {
  /** The workspace the download fills: a tab's, or a clone's new one. */
  workspace_id?: string | null
  current_file: string
  current_file_index: number
  total_files: number
  bytes_downloaded: number
  total_bytes: number
  speed_bytes_per_sec: number
  eta_seconds: number
  phase: string
}

export interface SyncResult {
  downloaded: number
  removed: number
  downloaded_paths: string[]
  /** One "{path}: {reason}" per file the sync could not bring. */
  failed?: string[]
  /** Files a sync without force left as they are: changed here, with a newer version on the server. */
  kept?: string[]
  /** What stood at each kept file: the offer to replace them sends these back. */
  kept_stamps?: StampedPath[]
}

/** The files a check-out did not take (it answers null when it took them all). */
export interface CheckoutShortfall {
  locked_by_others: string[]
  /** Asked for by another workspace of the account while the check-out ran: held for that one. */
  held_elsewhere: string[]
}

/** A file a question of consent is about, with what stood there when it was asked (a text the page only passes back). */
export interface StampedPath {
  path: string
  stamp: string
}

/** A question of consent: the files at risk, each with its stamp. */
export interface ConsentQuestion {
  paths: string[]
  stamps: StampedPath[]
}

/**
 * The question before a workspace is deleted: the files whose work is not
 * checked in, each with its stamp, and what each holds ("checked out,
 * edited", "new"). The deletion carries the stamps back, and is refused
 * ("UNSHOWN_WORK") where the folder holds work the question did not show.
 */
export interface DeletionQuestion extends ConsentQuestion {
  work: Array<{ path: string; what: string }>
}

/** The tab's message line: a file operation's result or a check-in gate's note. */
export interface ResultMessage {
  type: 'success' | 'error'
  text: string
}

/** The engine project of the workspace, as `detect_unreal_project` finds it; an empty `engine_path` means none is known. */
export interface ProjectInfo {
  project_name?: string
  uproject_path?: string
  is_cpp?: boolean
  engine_association?: string
  engine_path?: string | null
}
