// A tab's data: its first load on first activation, the refreshes, the
// project detection, the pending-sync poll and the reload after changes on disk.
import { useCallback, useEffect, useRef, useState } from 'react'
import { command_error_code, command_error_text } from '../lib/errors'
import { invoke_command } from '../shell/shell_api'
import { useBackendEvent } from '../shell/useBackendEvent'
import type { WorkspaceTabState } from './tab_store'
import type { FileEntry } from './types'
import { NO_REPOSITORY, type WorkspaceCore } from './workspace_core'
import { is_stale } from './workspace_channel'

export const PENDING_SYNC_POLL_MS = 30_000
export const FS_CHANGED_DELAY_MS = 300

const set_of = (paths: unknown) => new Set(Array.isArray(paths) ? (paths as string[]) : [])

export function useTabData({ store, channel, forTab, mounted }: WorkspaceCore, active: string | null) {
  const [pendingSync, setPendingSync] = useState(0)

  // The facts belong to the tab asked for, whichever tab is shown when they come.
  const detectProject = useCallback(
    (id: string) => {
      forTab(id, 'detect_unreal_project').then(
        (info) => store.update(id, { projectInfo: info }),
        (e: unknown) => !is_stale(e) && store.update(id, { projectInfo: null }),
      )
    },
    [forTab, store],
  )

  // Activating a tab that has not loaded yet starts its first load, which
  // detects the project itself: only a loaded tab needs asking again.
  const redetectProject = useCallback(
    (id: string) => {
      if (store.tab(id)?.dataLoaded === true) detectProject(id)
    },
    [detectProject, store],
  )

  /** The count of tab `id`'s Sync button, shown only while `id` is the tab shown. */
  const pollPendingSync = useCallback((id: string) => {
    forTab(id, 'check_pending_sync').then(
      (n) => {
        // The count belongs to the Sync button of the tab that asked for it.
        if (mounted.current && store.get().active === id) setPendingSync(typeof n === 'number' ? n : 0)
      },
      // The count only decorates the Sync button; the next poll asks again.
      () => undefined,
    )
  }, [forTab, mounted, store])

  // A tab's file list is asked for by its first load, Refresh, Status and the
  // reload after changes on disk, and the answers come in any order: one is
  // shown only if no list asked for after it has been shown already.
  const listOrder = useRef(new Map<string, { asked: number; shown: number }>())
  const askList = (id: string) => {
    const order = listOrder.current.get(id) ?? { asked: 0, shown: 0 }
    listOrder.current.set(id, order)
    const ticket = ++order.asked
    return () => {
      if (ticket <= order.shown) return false
      order.shown = ticket
      return true
    }
  }

  const applyFiles = (result: PromiseSettledResult<FileEntry[]>, latest: () => boolean): Partial<WorkspaceTabState> => {
    if (result.status === 'fulfilled') return latest() ? { files: result.value, folderMissing: false } : {}
    if (command_error_code(result.reason) === 'WORKSPACE_FOLDER_MISSING') return { files: [], folderMissing: true }
    return {}
  }

  const loadTabData = useCallback(
    async (id: string) => {
      store.update(id, { isLoading: true, isSyncingServer: true, isLoadingHistory: true })
      detectProject(id)
      try {
        const latest = askList(id)
        const files = await forTab(id, 'list_local_files')
        store.update(id, latest() ? { files, isLoading: false } : { isLoading: false })
      } catch (failure) {
        if (!is_stale(failure)) {
          const text = command_error_text(failure)
          // The server's list that follows replaces the scan; a scan that fails leaves the list to it.
          if (!text.includes(NO_REPOSITORY)) console.warn('Local scan:', text)
        }
        store.update(id, { isLoading: false })
      }
      const latest = askList(id)
      const [files, locks, history, dismissed, changelists] = await Promise.allSettled([
        forTab(id, 'list_files'),
        forTab(id, 'get_locks'),
        forTab(id, 'get_repository_history', { limit: 100, offset: 0 }),
        forTab(id, 'get_dismissed_paths'),
        forTab(id, 'get_changelists'),
      ])
      if (files.status === 'rejected' && is_stale(files.reason)) {
        // The tab stopped being the current workspace before its calls ran: it
        // loads again when it is activated again.
        store.update(id, { isSyncingServer: false, isLoadingHistory: false })
        return
      }
      const change: Partial<WorkspaceTabState> = { isSyncingServer: false, isLoadingHistory: false, dataLoaded: true, ...applyFiles(files, latest) }
      if (locks.status === 'fulfilled') change.locks = locks.value
      if (history.status === 'fulfilled') change.historyEntries = history.value
      else {
        const text = command_error_text(history.reason)
        if (!text.includes(NO_REPOSITORY)) change.historyError = text
      }
      if (dismissed.status === 'fulfilled') change.dismissedPaths = set_of(dismissed.value)
      if (changelists.status === 'fulfilled') change.changelists = changelists.value
      store.update(id, change)
    },
    [detectProject, forTab, store],
  )

  const refreshTab = useCallback(
    async (id: string) => {
      store.update(id, { isSyncingServer: true })
      const latest = askList(id)
      const [files, locks, history, changelists] = await Promise.allSettled([
        forTab(id, 'list_files'),
        forTab(id, 'get_locks'),
        forTab(id, 'get_repository_history', { limit: 100, offset: 0 }),
        forTab(id, 'get_changelists'),
      ])
      const change: Partial<WorkspaceTabState> = { isSyncingServer: false, ...applyFiles(files, latest) }
      // Another tab became the current workspace first (a sync or check-in that
      // ended after the switch): the tab loads again when it is shown again.
      if (files.status === 'rejected' && is_stale(files.reason)) change.dataLoaded = false
      if (locks.status === 'fulfilled') change.locks = locks.value
      if (history.status === 'fulfilled') {
        change.historyEntries = history.value
        change.isLoadingHistory = false
      // The history shown stays as it was; the next refresh asks again.
      } else if (!is_stale(history.reason)) console.warn('refreshAll: history fetch failed:', command_error_text(history.reason))
      if (changelists.status === 'fulfilled') change.changelists = changelists.value
      store.update(id, change)
      pollPendingSync(id)
    },
    [forTab, pollPendingSync, store],
  )

  const refreshAll = useCallback(async () => {
    const id = store.get().active
    if (id !== null) await refreshTab(id)
  }, [refreshTab, store])

  const status = async () => {
    const id = store.get().active
    if (id === null) return
    store.update(id, { isSyncingServer: true })
    const latest = askList(id)
    const [files, locks] = await Promise.allSettled([forTab(id, 'list_files'), forTab(id, 'get_locks')])
    const change: Partial<WorkspaceTabState> = { isSyncingServer: false }
    if (files.status === 'fulfilled' && latest()) change.files = files.value
    if (locks.status === 'fulfilled') change.locks = locks.value
    store.update(id, change)
    pollPendingSync(id)
  }

  // Each activation: the first load, the watcher, and the pending-sync poll from now on.
  useEffect(() => {
    if (active === null) return
    const tab = store.tab(active)
    if (tab === undefined) return
    if (!tab.dataLoaded) void loadTabData(active)
    // Without the watcher the list still follows every operation, refresh and Status.
    const folder = tab.repo.local_path
    if (folder) channel.forTab(active, () => invoke_command('start_watching', { path: folder })).catch(() => undefined)
    pollPendingSync(active)
    const timer = window.setInterval(() => pollPendingSync(active), PENDING_SYNC_POLL_MS)
    return () => window.clearInterval(timer)
  }, [active, channel, forTab, loadTabData, pollPendingSync, store])

  // Changes on disk: one reload of the file list after a burst has settled,
  // and the project detected again when the burst touched the project file
  // or its sources (a C++ module added on disk brings Compile and the
  // compile before a code check-in).
  const fsTimer = useRef<number | undefined>(undefined)
  const projectTouched = useRef(false)
  useEffect(() => () => window.clearTimeout(fsTimer.current), [])
  useBackendEvent<{ project_changed?: unknown } | null>('fs-changed', (payload) => {
    if (payload?.project_changed === true) projectTouched.current = true
    window.clearTimeout(fsTimer.current)
    fsTimer.current = window.setTimeout(() => {
      const touched = projectTouched.current
      projectTouched.current = false
      const id = store.get().active
      if (id === null) return
      if (touched) detectProject(id)
      const latest = askList(id)
      forTab(id, 'list_files').then(
        (files) => latest() && store.update(id, { files }),
        // The next change on disk, refresh or operation reloads the list.
        () => undefined,
      )
    }, FS_CHANGED_DELAY_MS)
  })

  return { pendingSync, setPendingSync, detectProject, redetectProject, refreshTab, refreshAll, status }
}
