// File-list entries for page tests: a tracked, synced, unlocked file, with
// each test file's own defaults and each case's changes on top.
import type { FileEntry } from '../workspace/types'

export function file_entry_factory(defaults: Partial<FileEntry> = {}) {
  return (path: string, over: Partial<FileEntry> = {}): FileEntry => ({
    path,
    status: 'tracked',
    sync_status: 'synced',
    is_locked: false,
    locked_by: null,
    version: 1,
    ...defaults,
    ...over,
  })
}
