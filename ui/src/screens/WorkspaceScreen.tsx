// The workspace: one tab per open workspace, each tab's files, history and
// pending changes, the toolbar, and the transfer dialogs. The tabs' state is
// one store keyed by workspace id; every backend call that the backend answers
// for its current workspace goes through the workspace channel, so that its
// reply lands in the tab that asked for it.
import { ChevronDown, FolderGit2, FolderX, MoreHorizontal, RefreshCw, Download } from 'lucide-react'
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react'
import { Button } from '../components/controls'
import { account_color } from '../lib/accounts'
import { command_error_code, command_error_text } from '../lib/errors'
import { ui_event_bus } from '../lib/event_bus'
import {
  confirm_dialog,
  invoke_command,
  invoke_command_with,
  type CommandArgs,
  type CommandCallArgs,
  type CommandName,
} from '../shell/shell_api'
import { useCurrentUser } from '../sign_in/session'
import { useBackendEvent } from '../shell/useBackendEvent'
import { CommitHistoryList } from '../history/CommitHistoryList'
import { FileTimelineDialog } from '../history/FileTimelineDialog'
import { useHistoryRestores } from '../history/useHistoryRestores'
import { AddToTaskDialog } from '../workspace/AddToTaskDialog'
import { FileListPanel } from '../workspace/FileListPanel'
import { paths_at_risk } from '../workspace/file_tree'
import { OpenRepositoryDialog, type OpenCall } from '../workspace/OpenRepositoryDialog'
import {
  checkin_failure_text,
  checkin_success_text,
  file_counts,
  has_code,
  is_code_file,
  is_pending,
  sync_badge,
  sync_button_title,
  sync_notice_text,
} from '../workspace/pending'
import { PendingPanel } from '../workspace/PendingPanel'
import { RepositoryTabBar, type TabView } from '../workspace/RepositoryTabBar'
import { TabStore, type SubTab, type WorkspaceTabState } from '../workspace/tab_store'
import { DownloadDialog, ForceSyncDialog, UploadDialog } from '../workspace/TransferDialogs'
import { BuildOutput, EngineMenuItems, EngineToolbar, useEngineTools } from '../workspace/EngineTools'
import { BinariesBanner } from '../workspace/EditorBinaries'
import { checkin_gate, has_engine } from '../workspace/engine'
import { PublishBuildButton, PublishBuildLayers, usePublishBuild } from '../workspace/PublishBuildDialog'
import type {
  DownloadProgress,
  FileEntry,
  ProjectInfo,
  Repository,
  RepositoryInfo,
  ResultMessage,
  SyncResult,
  UploadProgress,
} from '../workspace/types'
import { is_stale, WorkspaceChannel } from '../workspace/workspace_channel'

export const PENDING_SYNC_POLL_MS = 30_000
export const FS_CHANGED_DELAY_MS = 300
export const NOTICE_MS = 4_000
export const UPLOAD_PROGRESS_GAP_MS = 250

const NO_REPOSITORY = 'No repository open'

type ChangelistCommand = 'create_changelist' | 'rename_changelist' | 'delete_changelist' | 'move_files_to_changelist'

/** A sync the user called off at its confirmation: the caller skips what would follow. */
export class SyncDeclined extends Error {
  constructor() {
    super('Sync declined')
  }
}

function tab_name(repo: Repository): string {
  return repo.workspace_name || repo.name
}

function reauth_payload(error: unknown) {
  const e = (typeof error === 'object' && error !== null ? error : {}) as Record<string, unknown>
  return {
    serverUrl: typeof e.server_url === 'string' ? e.server_url : '',
    username: typeof e.username === 'string' ? e.username : '',
  }
}

/** The tab bar's view of the tabs: account marks only while tabs of two accounts or more are open. */
export function tab_views(tabs: readonly WorkspaceTabState[], uploadingTab: string | null): TabView[] {
  const keys = new Set(tabs.map((t) => t.repo.account_key ?? '').filter((k) => k !== ''))
  return tabs.map((t) => {
    const key = t.repo.account_key ?? ''
    const view: TabView = {
      id: t.repo.workspace_id,
      name: tab_name(t.repo),
      pendingCount: file_counts(t.files, t.deletedPaths, t.dismissedPaths).pending,
      isUploading: uploadingTab === t.repo.workspace_id,
    }
    if (keys.size > 1) {
      view.accountColor = account_color(key)
      view.accountTitle = `${key.slice(key.lastIndexOf('|') + 1)} @ ${t.repo.server_url ?? ''}`
    }
    return view
  })
}

const set_of = (paths: unknown) => new Set(Array.isArray(paths) ? (paths as string[]) : [])

export function WorkspaceScreen() {
  const store = useRef(new TabStore()).current
  const channel = useRef(new WorkspaceChannel()).current
  const snapshot = useSyncExternalStore(store.subscribe, store.get)
  const signedIn = useCurrentUser()
  const user = { username: signedIn?.username ?? '', role: signedIn?.role ?? '' }
  const [dialogOpen, setDialogOpen] = useState(false)
  const [repositories, setRepositories] = useState<RepositoryInfo[]>([])
  const [listLoading, setListLoading] = useState(false)
  const [listError, setListError] = useState('')
  const listSeq = useRef(0)
  const [pendingSync, setPendingSync] = useState(0)
  const [notice, setNoticeState] = useState<ResultMessage | null>(null)
  const [closing, setClosing] = useState<{ id: string; name: string } | null>(null)
  const [deleting, setDeleting] = useState(false)
  const [moreOpen, setMoreOpen] = useState(false)
  const [addToTask, setAddToTask] = useState<{ repoId: number; path: string } | null>(null)
  const [checkingIn, setCheckingIn] = useState(false)
  const [uploadingTab, setUploadingTab] = useState<string | null>(null)
  const [uploadProgress, setUploadProgress] = useState<UploadProgress | null>(null)
  const uploadApplied = useRef(0)
  const [downloadProgress, setDownloadProgress] = useState<DownloadProgress | null>(null)
  const selectedPaths = useRef<string[]>([])
  const [forceSync, setForceSync] = useState<{ paths: string[]; answer?: (yes: boolean) => void } | null>(null)
  const [projectInfo, setProjectInfo] = useState<ProjectInfo | null>(null)
  const [timelinePath, setTimelinePath] = useState<string | null>(null)
  const moreMenu = useRef<HTMLDivElement>(null)
  const mounted = useRef(true)

  const active = snapshot.active
  const activeTab = active === null ? undefined : snapshot.tabs.get(active)

  const noticeTimer = useRef<number | undefined>(undefined)
  const setNotice = useCallback((message: ResultMessage) => {
    setNoticeState(message)
    window.clearTimeout(noticeTimer.current)
    noticeTimer.current = window.setTimeout(() => setNoticeState(null), NOTICE_MS)
  }, [])

  /** A call the backend answers for its current workspace, made for tab `id`. */
  const forTab = useCallback(
    <K extends CommandName>(id: string, name: K, ...args: CommandCallArgs<K>) =>
      channel.forTab(id, () => invoke_command(name, ...args)),
    [channel],
  )
  /** A call for the active tab; refused when no tab is open. */
  const forActive = useCallback(
    <K extends CommandName>(name: K, ...args: CommandCallArgs<K>) => {
      const id = store.get().active
      return id === null ? Promise.reject(new Error(NO_REPOSITORY)) : forTab(id, name, ...args)
    },
    [forTab, store],
  )
  /** A long call (a build, a publish) started for the active tab. */
  const startForActive = useCallback(
    <K extends CommandName>(name: K, ...args: CommandCallArgs<K>) => {
      const id = store.get().active
      return id === null ? Promise.reject(new Error(NO_REPOSITORY)) : channel.startFor(id, () => invoke_command(name, ...args))
    },
    [channel, store],
  )

  const engine = useEngineTools({
    projectInfo,
    setProjectInfo,
    call: forActive,
    start: startForActive,
    setNotice,
    activeWorkspace: () => store.get().active,
  })

  const publish = usePublishBuild({ call: forActive, start: startForActive })

  const detectProject = useCallback(
    (id: string) => {
      forTab(id, 'detect_unreal_project').then(
        (info) => store.get().active === id && setProjectInfo(info),
        (e: unknown) => !is_stale(e) && store.get().active === id && setProjectInfo(null),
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

  const pollPendingSync = useCallback(() => {
    const id = store.get().active
    if (id === null) return
    forTab(id, 'check_pending_sync').then(
      (n) => {
        // The count belongs to the Sync button of the tab that asked for it.
        if (mounted.current && store.get().active === id) setPendingSync(typeof n === 'number' ? n : 0)
      },
      () => undefined,
    )
  }, [forTab, store])

  const applyFiles = (result: PromiseSettledResult<FileEntry[]>): Partial<WorkspaceTabState> => {
    if (result.status === 'fulfilled') return { files: result.value, folderMissing: false }
    if (command_error_code(result.reason) === 'WORKSPACE_FOLDER_MISSING') return { files: [], folderMissing: true }
    return {}
  }

  const loadTabData = useCallback(
    async (id: string) => {
      store.update(id, { isLoading: true, isSyncingServer: true, isLoadingHistory: true })
      detectProject(id)
      try {
        const files = await forTab(id, 'list_local_files')
        store.update(id, { files, isLoading: false })
      } catch (failure) {
        if (!is_stale(failure)) {
          const text = command_error_text(failure)
          if (!text.includes(NO_REPOSITORY)) console.warn('Local scan:', text)
        }
        store.update(id, { isLoading: false })
      }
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
      const change: Partial<WorkspaceTabState> = { isSyncingServer: false, isLoadingHistory: false, dataLoaded: true, ...applyFiles(files) }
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
      const [files, locks, history, changelists] = await Promise.allSettled([
        forTab(id, 'list_files'),
        forTab(id, 'get_locks'),
        forTab(id, 'get_repository_history', { limit: 100, offset: 0 }),
        forTab(id, 'get_changelists'),
      ])
      const change: Partial<WorkspaceTabState> = { isSyncingServer: false, ...applyFiles(files) }
      if (locks.status === 'fulfilled') change.locks = locks.value
      if (history.status === 'fulfilled') {
        change.historyEntries = history.value
        change.isLoadingHistory = false
      } else if (!is_stale(history.reason)) console.warn('refreshAll: history fetch failed:', command_error_text(history.reason))
      if (changelists.status === 'fulfilled') change.changelists = changelists.value
      store.update(id, change)
      pollPendingSync()
    },
    [forTab, pollPendingSync, store],
  )

  const refreshAll = useCallback(async () => {
    const id = store.get().active
    if (id !== null) await refreshTab(id)
  }, [refreshTab, store])

  const restores = useHistoryRestores({
    activeTab: () => store.tab(store.get().active),
    call: forTab,
    report: (id, checkinResult) => store.update(id, { checkinResult }),
    refresh: refreshTab,
  })

  const status = async () => {
    const id = store.get().active
    if (id === null) return
    store.update(id, { isSyncingServer: true })
    const [files, locks] = await Promise.allSettled([forTab(id, 'list_files'), forTab(id, 'get_locks')])
    const change: Partial<WorkspaceTabState> = { isSyncingServer: false }
    if (files.status === 'fulfilled') change.files = files.value
    if (locks.status === 'fulfilled') change.locks = locks.value
    store.update(id, change)
    pollPendingSync()
  }

  // Activating a tab: the backend's current workspace becomes the tab's first.
  const switchTo = useCallback(
    async (id: string) => {
      if (store.get().active === id) return
      try {
        await channel.change(() => invoke_command('switch_repository', { workspaceId: id }), () => id)
      } catch (failure) {
        if (command_error_code(failure) === 'ACCOUNT_REAUTH_REQUIRED') ui_event_bus.raise('account-reauth-required', reauth_payload(failure))
        else console.warn('Switch failed:', command_error_text(failure))
        return
      }
      if (!mounted.current) return
      store.activate(id)
      ui_event_bus.raise('accounts-changed')
      redetectProject(id)
    },
    [channel, redetectProject, store],
  )

  // Shown: the restored tabs, and the active one.
  useEffect(() => {
    mounted.current = true
    invoke_command('get_open_tabs').then(
      async (state) => {
        if (!mounted.current || !Array.isArray(state.tabs) || state.tabs.length === 0) return
        store.reset(state.tabs)
        if (state.active_tab_id) {
          channel.current = state.active_tab_id
          store.activate(state.active_tab_id)
          return
        }
        const candidate = state.active_account
          ? state.tabs.find((t) => (t.account_key ?? '') === state.active_account)
          : state.tabs[0]
        if (candidate === undefined) return
        try {
          await channel.change(
            () => invoke_command('switch_repository', { workspaceId: candidate.workspace_id }),
            () => candidate.workspace_id,
          )
        } catch (failure) {
          if (command_error_code(failure) === 'ACCOUNT_REAUTH_REQUIRED')
            ui_event_bus.raise('account-reauth-required', reauth_payload(failure))
          return
        }
        if (!mounted.current) return
        store.activate(candidate.workspace_id)
        ui_event_bus.raise('accounts-changed')
      },
      () => undefined,
    )
    return () => {
      mounted.current = false
      window.clearTimeout(noticeTimer.current)
    }
  }, [channel, store])

  // Each activation: the first load, the watcher, and the pending-sync poll from now on.
  useEffect(() => {
    if (active === null) return
    const tab = store.tab(active)
    if (tab === undefined) return
    if (!tab.dataLoaded) void loadTabData(active)
    if (tab.repo.local_path) forTab(active, 'start_watching', { path: tab.repo.local_path }).catch(() => undefined)
    pollPendingSync()
    const timer = window.setInterval(pollPendingSync, PENDING_SYNC_POLL_MS)
    return () => window.clearInterval(timer)
  }, [active, forTab, loadTabData, pollPendingSync, store])

  // Changes on disk: one reload of the file list after a burst has settled.
  const fsTimer = useRef<number | undefined>(undefined)
  useEffect(() => () => window.clearTimeout(fsTimer.current), [])
  useBackendEvent('fs-changed', () => {
    window.clearTimeout(fsTimer.current)
    fsTimer.current = window.setTimeout(() => {
      const id = store.get().active
      if (id === null) return
      forTab(id, 'list_files').then(
        (files) => store.update(id, { files }),
        () => undefined,
      )
    }, FS_CHANGED_DELAY_MS)
  })

  useBackendEvent<UploadProgress>('upload-progress', (p) => {
    const now = performance.now()
    if (p.phase === 'uploading' && now - uploadApplied.current < UPLOAD_PROGRESS_GAP_MS) return
    uploadApplied.current = now
    setUploadProgress(p)
    if (p.workspace_id) setUploadingTab(p.workspace_id)
  })

  useBackendEvent<DownloadProgress>('download-progress', (p) => {
    if (p.phase === 'done') {
      setDownloadProgress(null)
      const id = store.get().active
      if (id !== null) detectProject(id)
    } else setDownloadProgress(p)
  })

  // Subscribed for the engine tools, restores and build publishing of the same screen.
  const ignore = () => undefined
  useBackendEvent('publish-build-progress', ignore)
  useBackendEvent('binaries-upload-failed', ignore)
  useBackendEvent('binaries-upload-progress', ignore)
  useBackendEvent('binaries-install-progress', ignore)

  // The server's repositories while the dialog is shown.
  const loadRepositories = useCallback(() => {
    const seq = ++listSeq.current
    setListLoading(true)
    invoke_command('list_repositories').then(
      (list) => {
        if (seq !== listSeq.current || !mounted.current) return
        setRepositories(Array.isArray(list) ? list : [])
        setListError('')
        setListLoading(false)
      },
      (failure: unknown) => {
        if (seq !== listSeq.current || !mounted.current) return
        setRepositories([])
        setListError(command_error_text(failure))
        setListLoading(false)
      },
    )
  }, [])

  useEffect(() => {
    if (!dialogOpen) return
    loadRepositories()
    return ui_event_bus.on('accounts-changed', loadRepositories)
  }, [dialogOpen, loadRepositories])

  const openCall = useCallback<OpenCall>(
    (name, args) =>
      channel.change(
        () => invoke_command_with(name, args),
        (repo) => repo.workspace_id,
      ),
    [channel],
  )

  const onOpened = (repo: Repository) => {
    setDialogOpen(false)
    if (store.tab(repo.workspace_id) !== undefined) {
      // The backend already made it its current workspace.
      store.activate(repo.workspace_id)
      ui_event_bus.raise('accounts-changed')
      redetectProject(repo.workspace_id)
      return
    }
    store.add(repo)
    store.activate(repo.workspace_id)
    // A first download of a C++ project needs editor binaries before the editor opens.
    void engine.runPostSyncBuild('download')
  }

  const onSwitchToRepository = (repoId: number | string) => {
    setDialogOpen(false)
    const tab = store.get().order.map((id) => store.tab(id)).find((t) => t !== undefined && String(t.repo.id) === String(repoId))
    if (tab !== undefined) void switchTo(tab.repo.workspace_id)
  }

  const removeTab = (id: string) => {
    const wasActive = store.get().active === id
    store.remove(id)
    if (!wasActive) return
    const next = store.get().order[store.get().order.length - 1] ?? null
    if (next === null) return
    // Queued before the activation, so that the new tab's calls wait for it.
    channel
      .change(
        () => invoke_command('switch_repository', { workspaceId: next }),
        () => next,
      )
      .catch(() => undefined)
    store.activate(next)
  }

  const closeTab = async (id: string) => {
    if (uploadingTab === id && !(await confirm_dialog('An upload is in progress on this tab. Close anyway?'))) return
    const tab = store.tab(id)
    setClosing({ id, name: tab ? tab_name(tab.repo) || 'this workspace' : 'this workspace' })
  }

  const keepFiles = async (id: string) => {
    setClosing(null)
    await channel
      .change(
        () => invoke_command('close_repository', { workspaceId: id }),
        () => (channel.current === id ? null : channel.current),
      )
      .catch(() => undefined)
    removeTab(id)
  }

  const deleteWorkspace = async (id: string) => {
    setDeleting(true)
    try {
      const reply = await channel.change(
        () => invoke_command('delete_workspace', { workspaceId: id }),
        () => (channel.current === id ? null : channel.current),
      )
      removeTab(id)
      setClosing(null)
      if (typeof reply === 'string' && reply !== '') setNotice({ type: 'error', text: reply })
    } catch (failure) {
      setNotice({ type: 'error', text: command_error_text(failure) })
    } finally {
      setDeleting(false)
    }
  }

  const rename = (id: string, name: string) => {
    invoke_command('rename_workspace', { workspaceId: id, newName: name }).then(
      () => store.update(id, (t) => ({ repo: { ...t.repo, workspace_name: name } })),
      (failure: unknown) => console.warn('Rename failed:', command_error_text(failure)),
    )
  }

  const chooseSubTab = (sub: SubTab) => {
    if (active === null) return
    store.update(active, { activeSubTab: sub })
    if (sub === 'history') void refreshAll()
  }

  // File operations of the active tab.
  const withActive = () => {
    const id = store.get().active
    if (id === null) throw new Error(NO_REPOSITORY)
    return id
  }

  const rewrite = (id: string, paths: readonly string[], fields: Partial<FileEntry>) => {
    const wanted = new Set(paths)
    store.update(id, (t) => ({ files: t.files.map((f) => (wanted.has(f.path) ? { ...f, ...fields } : f)) }))
  }

  const checkout = async (paths: string[]) => {
    const id = withActive()
    await forTab(id, 'checkout_files', { paths })
    rewrite(id, paths, { is_locked: true, locked_by: null, status: 'locked' })
  }

  const revert = async (paths: string[]) => {
    const id = withActive()
    await forTab(id, 'revert_files', { paths })
    rewrite(id, paths, { is_locked: false, locked_by: null, status: 'tracked', sync_status: 'synced' })
  }

  const markDeleted = (paths: string[]) => {
    const id = store.get().active
    if (id !== null) store.update(id, (t) => ({ deletedPaths: new Set([...t.deletedPaths, ...paths]) }))
  }

  const undoDelete = (paths: string[]) => {
    const id = store.get().active
    if (id === null) return
    store.update(id, (t) => {
      const next = new Set(t.deletedPaths)
      for (const p of paths) next.delete(p)
      return { deletedPaths: next }
    })
  }

  const dismiss = (paths: string[]) => {
    const id = store.get().active
    if (id === null) return
    store.update(id, (t) => ({ dismissedPaths: new Set([...t.dismissedPaths, ...paths]) }))
    const all = [...(store.tab(id)?.dismissedPaths ?? [])]
    forTab(id, 'set_dismissed_paths', { paths: all }).catch(() => undefined)
  }

  const changelistCall = async <K extends ChangelistCommand>(name: K, args: CommandArgs<K>) => {
    const id = withActive()
    const reply = await channel.forTab(id, () => invoke_command_with(name, args))
    const lists = await forTab(id, 'get_changelists')
    store.update(id, { changelists: lists })
    return reply
  }

  const checkin = async (paths: string[], message: string) => {
    const id = withActive()
    const tab = store.tab(id)
    if (tab === undefined) return
    const deleted = tab.deletedPaths
    const toCheckIn = paths.filter((p) => !deleted.has(p))
    const toDelete = paths.filter((p) => deleted.has(p))
    const chosen = new Set(paths)
    const codeSubmit = has_code(toCheckIn)
    const partial =
      has_code(toDelete) ||
      tab.files.some((f) => !chosen.has(f.path) && is_code_file(f.path) && is_pending(f, deleted, tab.dismissedPaths))
    const gate = checkin_gate(projectInfo, codeSubmit)
    if (gate === 'needs_engine' && projectInfo !== null) {
      store.update(id, { checkinResult: { type: 'error', text: 'Unreal Engine path required: code submits must build first.' } })
      const answer = await engine.promptEnginePath(projectInfo, 'compile')
      if (typeof answer === 'object' && has_engine(answer))
        store.update(id, { checkinResult: { type: 'success', text: 'Engine path set. Submit again to compile and check in.' } })
      return
    }
    let compiledOk = false
    if (gate === 'compile') {
      const outcome = await engine.compileBeforeCheckin(partial)
      if (!outcome.proceed) {
        store.update(id, { checkinResult: { type: 'error', text: outcome.error } })
        return
      }
      compiledOk = outcome.compiledOk
    }
    setCheckingIn(true)
    setUploadingTab(id)
    setUploadProgress(null)
    uploadApplied.current = 0
    store.update(id, { checkinResult: null })
    try {
      await channel.startFor(id, () =>
        invoke_command('checkin_files', { paths: toCheckIn, message, deletePaths: toDelete, compiledOk }),
      )
      const gone = new Set(toDelete)
      const done = new Set(toCheckIn)
      store.update(id, (t) => {
        const left = new Set(t.deletedPaths)
        for (const p of toDelete) left.delete(p)
        return {
          files: t.files
            .filter((f) => !gone.has(f.path))
            .map((f) => (done.has(f.path) ? { ...f, is_locked: false, locked_by: null, status: 'tracked', sync_status: 'synced' } : f)),
          deletedPaths: left,
          checkinResult: { type: 'success', text: checkin_success_text(toCheckIn.length, toDelete.length) },
        }
      })
      void refreshTab(id)
    } catch (failure) {
      store.update(id, { checkinResult: { type: 'error', text: checkin_failure_text(command_error_text(failure)) } })
      throw failure
    } finally {
      setCheckingIn(false)
      setUploadProgress(null)
      setUploadingTab(null)
    }
  }

  const sync = async (paths: string[] | null, force: boolean) => {
    const id = store.get().active
    const tab = store.tab(id)
    if (id === null || tab === undefined || tab.isLoading) return
    store.update(id, { isSyncingServer: true })
    let result: SyncResult
    try {
      result = await channel.startFor(id, () => invoke_command('sync_files', { paths, force }))
    } catch (failure) {
      setNotice({ type: 'error', text: command_error_text(failure) })
      store.update(id, { isSyncingServer: false })
      return
    }
    await refreshTab(id)
    setNotice({ type: (result.failed ?? []).length > 0 ? 'error' : 'success', text: sync_notice_text(result, force) })
    if (result.downloaded > 0 && has_code(result.downloaded_paths ?? [])) await engine.runPostSyncBuild('codesync')
    else if (projectInfo === null) detectProject(id)
  }

  // "Sync" and "Download" of selected files force the server's version onto
  // them: when that would overwrite local edits or give up the user's own
  // locks, the user is asked first, as for "Force Sync".
  const syncSelected = async (paths: string[]) => {
    const id = store.get().active
    const tab = store.tab(id)
    if (tab === undefined) return
    if (paths_at_risk(paths, tab.files).length > 0) {
      const yes = await new Promise<boolean>((answer) => setForceSync({ paths, answer }))
      if (!yes) throw new SyncDeclined()
    }
    await sync(paths, true)
  }

  const answerForceSync = (yes: boolean) => {
    const dialog = forceSync
    setForceSync(null)
    if (dialog === null) return
    if (dialog.answer) dialog.answer(yes)
    else if (yes) void sync(dialog.paths.length > 0 ? dialog.paths : null, true)
  }

  // Closing the "More actions" menu on any press outside it.
  useEffect(() => {
    if (!moreOpen) return
    const outside = (e: MouseEvent) => {
      if (moreMenu.current && e.target instanceof Node && moreMenu.current.contains(e.target)) return
      setMoreOpen(false)
    }
    document.addEventListener('mousedown', outside)
    return () => document.removeEventListener('mousedown', outside)
  }, [moreOpen])

  const tabs = useMemo(
    () => snapshot.order.map((id) => snapshot.tabs.get(id)).filter((t): t is WorkspaceTabState => t !== undefined),
    [snapshot],
  )
  const views = useMemo(() => tab_views(tabs, uploadingTab), [tabs, uploadingTab])
  const openCounts = useMemo(() => {
    const counts = new Map<string, number>()
    for (const t of tabs) counts.set(String(t.repo.id), (counts.get(String(t.repo.id)) ?? 0) + 1)
    return counts
  }, [tabs])
  const knownPaths = useMemo(() => {
    const paths = new Map<string, string>()
    for (const t of tabs) if (t.repo.local_path && !paths.has(String(t.repo.id))) paths.set(String(t.repo.id), t.repo.local_path)
    return paths
  }, [tabs])

  const dialog = dialogOpen && (
    <OpenRepositoryDialog
      repositories={repositories}
      openCounts={openCounts}
      knownPaths={knownPaths}
      canCreate={user.role === 'admin'}
      error={listError}
      setError={setListError}
      refreshing={listLoading}
      onRefresh={loadRepositories}
      onOpened={onOpened}
      onSwitchTo={onSwitchToRepository}
      onClose={() => setDialogOpen(false)}
      openCall={openCall}
    />
  )

  const transfers = (
    <>
      {checkingIn && <UploadDialog progress={uploadProgress} onCancel={() => void invoke_command('cancel_upload').catch(() => undefined)} />}
      {downloadProgress !== null && (
        <DownloadDialog progress={downloadProgress} onCancel={() => void invoke_command('cancel_download').catch(() => undefined)} />
      )}
      {forceSync !== null && (
        <ForceSyncDialog count={forceSync.paths.length} onCancel={() => answerForceSync(false)} onConfirm={() => answerForceSync(true)} />
      )}
      {addToTask !== null && <AddToTaskDialog repoId={addToTask.repoId} filePath={addToTask.path} onClose={() => setAddToTask(null)} />}
    </>
  )

  // Laid over the top of the view and let through to what is under it: a
  // notice that comes and goes after 4 s moves nothing and takes no click.
  const noticeLayer = notice !== null && (
    <div className="pointer-events-none absolute inset-x-0 top-2 z-10 flex justify-center px-3">
      <div className="max-w-full rounded-md bg-surface shadow-lg">
        <div
          role={notice.type === 'success' ? 'status' : 'alert'}
          className={`rounded-md border px-3 py-2 text-sm ${
            notice.type === 'success' ? 'border-success/40 bg-success/10 text-success' : 'border-danger/40 bg-danger/10 text-danger'
          }`}
        >
          {notice.text}
        </div>
      </div>
    </div>
  )

  const noRepository = (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center">
      <h2 className="text-lg font-semibold text-ink">No repository selected</h2>
      <p className="text-sm text-ink-3">Select or clone a repository to get started.</p>
      <Button onClick={() => setDialogOpen(true)}>Open Repository</Button>
    </div>
  )

  if (tabs.length === 0)
    return (
      <div className="flex h-full flex-col">
        <header className="flex items-center gap-3 border-b border-line-subtle px-8 py-5">
          <FolderGit2 className="h-6 w-6 text-accent" />
          <h1 className="text-xl font-semibold text-ink">Workspace</h1>
        </header>
        <div className="relative flex flex-1 flex-col">
          {noticeLayer}
          {noRepository}
        </div>
        {dialog}
        {transfers}
      </div>
    )

  const tabBar = (
    <RepositoryTabBar
      tabs={views}
      activeId={active}
      onSwitch={(id) => void switchTo(id)}
      onClose={(id) => void closeTab(id)}
      onAdd={() => setDialogOpen(true)}
      onRename={rename}
    />
  )

  // Open tabs of which none is active: after a switch to an account that has
  // none of its own (the tabs are another account's), or when activating its
  // tab failed. The tabs stay at hand, and the view says what to do.
  if (activeTab === undefined)
    return (
      <div className="flex h-full min-h-0 flex-col">
        {tabBar}
        <div className="relative flex flex-1 flex-col">
          {noticeLayer}
          {noRepository}
        </div>
        {dialog}
        {transfers}
      </div>
    )

  const tab = activeTab
  // Counted once per store change in the tab views, not again on every render (upload progress re-renders often).
  const pending = views.find((v) => v.id === active)?.pendingCount ?? 0
  const busy = tab.isSyncingServer || tab.isLoading
  const repoId = Number(tab.repo.id)

  let body
  if (tab.activeSubTab === 'files')
    body = tab.folderMissing ? (
      <div className="flex flex-1 items-center justify-center p-8">
        <div role="alert" className="flex max-w-lg flex-col items-center gap-3 rounded-xl border border-warning/40 bg-warning/5 p-6 text-center">
          <FolderX className="h-10 w-10 text-warning" />
          <h2 className="text-lg font-semibold text-ink">Dossier du workspace introuvable</h2>
          <p className="text-sm text-ink-2">Le dossier local de ce workspace a été déplacé ou supprimé. Rien n'est affiché tant qu'il n'existe pas :</p>
          <code className="break-all rounded bg-subtle px-2 py-1 text-xs text-ink">{tab.repo.local_path}</code>
          <Button tone="secondary" onClick={() => void keepFiles(tab.repo.workspace_id)}>
            Retirer l'onglet
          </Button>
          <p className="text-xs text-ink-3">Pour reprendre le travail, re-clonez le projet via le bouton +.</p>
        </div>
      </div>
    ) : (
      <FileListPanel
        key={tab.repo.workspace_id}
        files={tab.files}
        repoId={repoId}
        currentUsername={user.username}
        isSyncingServer={tab.isSyncingServer}
        isLoading={tab.isLoading}
        deletedPaths={tab.deletedPaths}
        dismissedPaths={tab.dismissedPaths}
        checkinResult={tab.checkinResult}
        onRefresh={refreshAll}
        onCheckout={checkout}
        onCheckin={checkin}
        onRevert={revert}
        onUndoDelete={undoDelete}
        onAddFiles={checkout}
        onDeleteFiles={markDeleted}
        onSyncFiles={syncSelected}
        onShowFileHistory={restores.showHistory}
        onShowTimeline={setTimelinePath}
        onAddToTask={(path) => setAddToTask({ repoId, path })}
        onDismissResult={() => store.update(tab.repo.workspace_id, { checkinResult: null })}
        onSelectionChange={(paths) => (selectedPaths.current = paths)}
      />
    )
  else if (tab.activeSubTab === 'pending')
    body = (
      <PendingPanel
        key={tab.repo.workspace_id}
        files={tab.files}
        locks={tab.locks}
        currentUsername={user.username}
        deletedPaths={tab.deletedPaths}
        dismissedPaths={tab.dismissedPaths}
        changelists={tab.changelists}
        repoId={repoId}
        onCheckin={checkin}
        onRevert={revert}
        onUndoDelete={undoDelete}
        onDismiss={dismiss}
        onRefresh={refreshAll}
        onCreateChangelist={(name, description) => changelistCall('create_changelist', { name, description })}
        onRenameChangelist={async (changelistId, name, description) => {
          await changelistCall('rename_changelist', { changelistId, name, description })
        }}
        onDeleteChangelist={async (changelistId) => {
          await changelistCall('delete_changelist', { changelistId })
        }}
        onMoveFiles={async (paths, changelistId) => {
          await changelistCall('move_files_to_changelist', { paths, changelistId })
        }}
      />
    )
  else
    body = (
      <CommitHistoryList
        key={tab.repo.workspace_id}
        entries={tab.historyEntries}
        isLoading={tab.isLoadingHistory}
        error={tab.historyError}
        onGetRevision={(path, revision) => void restores.restoreRevision(path, revision)}
        onGetCommitFiles={(hash, files) => void restores.getCommitFiles(hash, files)}
        onGetSnapshot={(hash) => void restores.getSnapshot(hash)}
        isDownloading={restores.isDownloading}
        repoId={Number.isFinite(repoId) ? repoId : null}
        currentUsername={user.username}
      />
    )

  const subTab = (sub: SubTab, label: string, extra?: number) => (
    <button
      type="button"
      role="tab"
      aria-selected={tab.activeSubTab === sub}
      onClick={() => chooseSubTab(sub)}
      className={`flex items-center gap-1.5 border-b-2 px-3 py-2 text-sm font-medium ${
        tab.activeSubTab === sub ? 'border-accent text-accent' : 'border-transparent text-ink-3 hover:text-ink'
      }`}
    >
      {label}
      {extra !== undefined && extra > 0 && <span className="rounded-full bg-orange-500 px-1.5 text-xs text-white">{extra}</span>}
    </button>
  )

  return (
    <div className="flex h-full min-h-0 flex-col">
      {tabBar}
      <div className="flex items-center gap-2 border-b border-line-subtle px-3">
        <div role="tablist" aria-label="Views" className="flex">
          {subTab('files', 'Files')}
          {subTab('history', 'History')}
          {subTab('pending', 'Pending', pending)}
        </div>
        <div className="ml-auto flex flex-wrap items-center justify-end gap-2 py-1.5">
          <EngineToolbar tools={engine} />
          <PublishBuildButton publish={publish} buildRunning={engine.build.running} />
          <Button
            tone="primary"
            className="relative px-3 py-1.5 text-xs"
            title={sync_button_title(pendingSync)}
            disabled={busy}
            onClick={() => {
              setPendingSync(0)
              void sync(null, false)
            }}
          >
            <Download className="h-3.5 w-3.5" /> Sync
            {pendingSync > 0 && (
              <span data-testid="sync-badge" className="absolute -right-2 -top-2 rounded-full bg-orange-500 px-1.5 text-[10px] font-bold text-white">
                {sync_badge(pendingSync)}
              </span>
            )}
          </Button>
          <Button
            tone="secondary"
            className="px-3 py-1.5 text-xs"
            title="Refresh server status (locks, other users' changes)"
            disabled={busy}
            onClick={() => void status()}
          >
            <RefreshCw className={`h-3.5 w-3.5 ${tab.isSyncingServer ? 'animate-spin' : ''}`} /> Status
          </Button>
          <div ref={moreMenu} className="relative">
            <Button tone="secondary" className="px-2 py-1.5 text-xs" aria-label="More actions" title="More actions" onClick={() => setMoreOpen(!moreOpen)}>
              <MoreHorizontal className="h-4 w-4" />
              <ChevronDown className="h-3 w-3" />
            </Button>
            {moreOpen && (
              <div role="menu" className="absolute right-0 z-20 mt-1 w-56 rounded-md border border-line bg-surface py-1 text-sm shadow-xl">
                <button
                  type="button"
                  role="menuitem"
                  onClick={() => {
                    setMoreOpen(false)
                    setForceSync({ paths: [...selectedPaths.current] })
                  }}
                  className="flex w-full flex-col px-3 py-1.5 text-left text-danger hover:bg-subtle"
                >
                  Force Sync
                  <span className="text-xs text-ink-3">overwrites local</span>
                </button>
                <EngineMenuItems tools={engine} onChosen={() => setMoreOpen(false)} />
              </div>
            )}
          </div>
        </div>
      </div>
      <BinariesBanner tools={engine} activeWorkspace={active} />
      <BuildOutput tools={engine} />
      <div className="relative flex min-h-0 flex-1 flex-col">
        {noticeLayer}
        {body}
      </div>
      {closing !== null && (
        <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4">
          <div role="dialog" aria-modal="true" aria-label="Close workspace" className="w-full max-w-md rounded-xl border border-line bg-surface p-6 text-ink shadow-2xl">
            <h2 className="mb-3 text-lg font-semibold">Close "{closing.name}"</h2>
            <p className="text-sm text-ink-2">
              Keep the local files on disk, or delete the whole workspace folder? Deleting removes the local clone permanently; the repository
              on the server is not affected and can be cloned again.
            </p>
            <div className="mt-5 flex justify-end gap-2">
              <Button tone="secondary" disabled={deleting} onClick={() => setClosing(null)}>
                Cancel
              </Button>
              <Button tone="secondary" disabled={deleting} onClick={() => void keepFiles(closing.id)}>
                Keep files
              </Button>
              <Button tone="danger" disabled={deleting} onClick={() => void deleteWorkspace(closing.id)}>
                {deleting ? 'Deleting...' : 'Delete workspace'}
              </Button>
            </div>
          </div>
        </div>
      )}
      {restores.layers}
      <PublishBuildLayers publish={publish} />
      {timelinePath !== null && <FileTimelineDialog repoId={repoId} path={timelinePath} onClose={() => setTimelinePath(null)} />}
      {dialog}
      {transfers}
    </div>
  )
}
