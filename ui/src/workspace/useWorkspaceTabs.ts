// The workspace tabs and the repositories behind them: the tabs restored when
// the screen is shown, switching, the open-repository dialog's list, opening,
// closing (keeping or deleting the files) and renaming, and the sub-tab choice.
import { useCallback, useEffect, useRef, useState } from 'react'
import { command_error_code, command_error_text } from '../lib/errors'
import { ui_event_bus } from '../lib/event_bus'
import { confirm_dialog, invoke_command, invoke_command_with } from '../shell/shell_api'
import { useCurrentUser } from '../sign_in/session'
import type { TabClose } from './checkin_runs'
import type { OpenCall } from './OpenRepositoryDialog'
import type { SubTab } from './tab_store'
import { unsent_work, type UnsentWork } from './pending'
import type { FileEntry, Repository, RepositoryInfo, ResultMessage } from './types'
import { in_workspace, type WorkspaceCore } from './workspace_core'

/**
 * Whether tab `repo` is a workspace of the account `account` (its key names
 * the server and the user): a repository id is the server's own, so the same
 * id on another server, or of another account, is another repository.
 */
export function of_account(repo: Repository, account: string): boolean {
  return (repo.account_key ?? '') === account
}

/** "{user} @ {server}" of an account key (the user is the part after its last "|"). */
export function account_label(key: string, serverUrl: string | null | undefined): string {
  return `${key.slice(key.lastIndexOf('|') + 1)} @ ${serverUrl ?? ''}`
}

function reauth_payload(error: unknown) {
  const e = (typeof error === 'object' && error !== null ? error : {}) as Record<string, unknown>
  return {
    serverUrl: typeof e.server_url === 'string' ? e.server_url : '',
    username: typeof e.username === 'string' ? e.username : '',
  }
}

export interface WorkspaceTabsDeps {
  active: string | null
  redetectProject: (id: string) => void
  refreshAll: () => Promise<void>
  /** Says `message` on tab `tab`: the one the action that ends with it began on. */
  setNotice: (tab: string | null, message: ResultMessage) => void
  /** The runs of tab `id` that closing it would leave: closing it asks first, and says what becomes of each. */
  runOf: (id: string) => TabRun[]
  /** Tab `id` is closed: what of its runs cannot go on is called off. */
  onClosed: (id: string) => void
  /** The close of tab `id` is agreed to: the runs its question said it calls off are off from now. */
  onCloseAgreed?: (id: string) => void
  /** Workspace `id` opened for the first time (a clone or a first download). */
  onFirstOpen: (id: string) => void
}

/**
 * A run of a tab that outlasts its tab: an upload, a check-in waiting for its
 * compile, a sync, a restore from its history, a build being published.
 */
export type TabRun = 'upload' | 'compile' | 'sync' | 'restore' | 'restore-look' | 'publish'

/** The question before closing tab `label` while `runs` run there: what becomes of each. */
export function close_question(label: string, runs: readonly TabRun[]): string {
  const what = {
    upload: `${label} is uploading a check-in. The upload goes on after the tab is closed; its result shows when the workspace is opened again.`,
    compile: `${label} has a check-in waiting for its compile. Closing the tab calls the check-in off: nothing will be checked in (the compile runs to its end).`,
    sync: `${label} is syncing. The sync goes on after the tab is closed; its result shows when the workspace is opened again.`,
    restore: `${label} is restoring files from its history. The restore goes on after the tab is closed; its result shows when the workspace is opened again.`,
    'restore-look': `${label} is about to restore files from its history (it looks at the workspace first). Closing the tab calls the restore off: nothing will be restored.`,
    publish: `${label} is publishing a build. The publish goes on after the tab is closed; its result shows on the tab shown when it ends.`,
  }
  return [...runs.map((run) => what[run]), 'Close anyway?'].join('\n\n')
}

/**
 * The close question on screen: its tab, what deleting the workspace would
 * lose (null while the folder is looked at) with why the look failed, and
 * why a deletion of it failed.
 */
export interface ClosingTab {
  id: string
  name: string
  work: UnsentWork[] | null
  lookFailed: string
  deleteFailed: string
}

export function useWorkspaceTabs({ store, channel, mounted, checkins }: WorkspaceCore, deps: WorkspaceTabsDeps) {
  const { active, redetectProject, refreshAll, setNotice, runOf, onClosed, onCloseAgreed } = deps
  // Without the user the screen still works, only without the user's name and without offering to create repositories.
  const signedIn = useCurrentUser()
  const user = { username: signedIn?.username ?? '', role: signedIn?.role ?? '' }
  const [dialogOpen, setDialogOpen] = useState(false)
  const [repositories, setRepositories] = useState<RepositoryInfo[]>([])
  // The account whose server listed them: the backend's active account when its list came.
  const [listAccount, setListAccount] = useState('')
  const [listLoading, setListLoading] = useState(false)
  const [listError, setListError] = useState('')
  const listSeq = useRef(0)
  const [closing, setClosing] = useState<ClosingTab | null>(null)
  const [deleting, setDeleting] = useState(false)
  // The closes being asked or answered, by tab: meanwhile the tab's check-in
  // sends nothing. One that goes ahead leaves here for the tab's removal.
  const closes = useRef(new Map<string, TabClose>())
  // A close left unanswered when the screen goes away (its dialog with it) did not happen.
  useEffect(() => {
    const open = closes.current
    return () => {
      for (const close of open.values()) close.cancel()
      open.clear()
    }
  }, [])
  // False until the saved tabs are read and the one to show is switched to: the
  // screen shows one loading state until then, not "no repository" first.
  const [restored, setRestored] = useState(false)
  // The backend's active account ('' until known): tabs of another account are marked as such.
  const [activeAccount, setActiveAccount] = useState('')
  const accountRef = useRef('')
  const takeAccount = useCallback((key: string | null | undefined) => {
    if (!key) return
    accountRef.current = key
    setActiveAccount(key)
  }, [])

  // Activating a tab: the backend's current workspace becomes the tab's first.
  const switchTo = useCallback(
    async (id: string) => {
      if (store.get().active === id) return
      try {
        await channel.change(() => invoke_command('switch_repository', { workspaceId: id }), () => id)
      } catch (failure) {
        if (command_error_code(failure) === 'ACCOUNT_REAUTH_REQUIRED') ui_event_bus.raise('account-reauth-required', reauth_payload(failure))
        // The tab bar keeps the active tab highlighted, so the user sees the switch did not happen and can try again.
        else console.warn('Switch failed:', command_error_text(failure))
        return
      }
      if (!mounted.current) return
      store.activate(id)
      ui_event_bus.raise('accounts-changed')
      redetectProject(id)
      // A tab of another account made that account the active one: said, not done silently.
      const key = store.tab(id)?.repo.account_key ?? ''
      if (key !== '' && accountRef.current !== '' && key !== accountRef.current) {
        takeAccount(key)
        setNotice(id, { type: 'success', text: `Now working as ${account_label(key, store.tab(id)?.repo.server_url)}` })
      }
    },
    [channel, mounted, redetectProject, setNotice, store, takeAccount],
  )

  // Shown: the restored tabs, and the active one.
  useEffect(() => {
    const restore = invoke_command('get_open_tabs').then(
      async (state) => {
        if (!mounted.current) return
        takeAccount(state.active_account)
        if (!Array.isArray(state.tabs) || state.tabs.length === 0) return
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
      // Without saved tabs the screen starts with none, and offers to open a repository.
      () => undefined,
    )
    void restore.finally(() => {
      if (mounted.current) setRestored(true)
    })
  }, [channel, mounted, store, takeAccount])

  // The server's repositories while the dialog is shown.
  const loadRepositories = useCallback(() => {
    const seq = ++listSeq.current
    setListLoading(true)
    invoke_command('list_repositories').then(
      (list) => {
        if (seq !== listSeq.current || !mounted.current) return
        setRepositories(Array.isArray(list) ? list : [])
        setListAccount(accountRef.current)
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
  }, [mounted])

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
    // The side bar counts each account's open tabs.
    ui_event_bus.raise('accounts-changed')
    // A first download of a C++ project needs editor binaries before the editor opens.
    deps.onFirstOpen(repo.workspace_id)
  }

  const onSwitchToRepository = (repoId: number | string) => {
    setDialogOpen(false)
    // The listing account's tab of it: never another server's repository that has the same id, nor another account's.
    const tab = store
      .get()
      .order.map((id) => store.tab(id))
      .find((t) => t !== undefined && of_account(t.repo, listAccount) && String(t.repo.id) === String(repoId))
    if (tab !== undefined) void switchTo(tab.repo.workspace_id)
  }

  /** The close of tab `id` goes ahead: what it calls off is off for good, and no check-in of the tab starts. */
  const goAhead = (id: string): TabClose | null => {
    const close = closes.current.get(id) ?? checkins.closing(id)
    closes.current.delete(id)
    close?.close()
    return close
  }

  /**
   * Closes tab `id` on the page; the tab shown in its place when it was the
   * one shown (null: it was not, or none is left). It comes after the close's
   * wait: the tab shown then is not read.
   */
  const removeTab = (id: string, close: TabClose | null): string | null => {
    const wasActive = store.get().active === id
    onClosed(id)
    store.remove(id)
    close?.done()
    // The side bar counts each account's open tabs (and another account's tab may be the current one now).
    ui_event_bus.raise('accounts-changed')
    if (!wasActive) return null
    const next = store.get().order[store.get().order.length - 1] ?? null
    if (next === null) return null
    // Queued before the activation, so that the new tab's calls wait for it.
    channel
      .change(
        () => invoke_command('switch_repository', { workspaceId: next }),
        () => next,
      )
      // The tab is closed on the page whatever the backend answers, as for closing itself.
      .catch(() => undefined)
    store.activate(next)
    return next
  }

  const closeTab = async (id: string) => {
    // From the question on, whenever its compile ends, the tab's check-in waits for the answer.
    const close = checkins.closing(id)
    // Its close is asked or answered already: this press adds nothing.
    if (close === null) return
    closes.current.set(id, close)
    const runs = runOf(id)
    const agreed = runs.length === 0 || (await confirm_dialog(close_question(store.label(id), runs)))
    if (!agreed || !mounted.current || closes.current.get(id) !== close) {
      if (closes.current.get(id) === close) closes.current.delete(id)
      close.cancel()
      return
    }
    close.agree()
    onCloseAgreed?.(id)
    const asked: ClosingTab = { id, name: store.label(id) || 'this workspace', work: null, lookFailed: '', deleteFailed: '' }
    setClosing(asked)
    // What deleting it would lose, from one look at its folder now (the
    // tab's rows may be older than the last edit) and the check-outs its
    // rows name; said in this question, which is not answered again.
    const answered = (looked: FileEntry[] | null, failure: string) =>
      setClosing((shown) => (shown === asked ? { ...asked, work: unsent_work(store.tab(id)?.files ?? [], looked), lookFailed: failure } : shown))
    in_workspace(id, 'list_local_files').then(
      (looked) => answered(Array.isArray(looked) ? looked : [], ''),
      (failure: unknown) => answered(null, command_error_text(failure)),
    )
  }

  const cancelClose = () => {
    setClosing(null)
    if (closing === null) return
    const close = closes.current.get(closing.id)
    closes.current.delete(closing.id)
    close?.cancel()
  }

  const keepFiles = async (id: string) => {
    const close = goAhead(id)
    setClosing(null)
    await channel
      .change(
        () => invoke_command('close_repository', { workspaceId: id }),
        () => (channel.current === id ? null : channel.current),
      )
      // The user asked for the tab to go: it goes even when the backend could not drop it from its saved tabs.
      .catch(() => undefined)
    removeTab(id, close)
  }

  const deleteWorkspace = async (id: string) => {
    // The question is shown over the tab shown at the press: a failure is told under it.
    const asked = store.get().active
    // Nothing is checked in from a folder being deleted, also when the deletion fails.
    const close = goAhead(id)
    setDeleting(true)
    try {
      const reply = await channel.change(
        () => invoke_command('delete_workspace', { workspaceId: id }),
        () => (channel.current === id ? null : channel.current),
      )
      // Its tab is gone: what could not be deleted is told on the tab shown in its place, else where the user is.
      const left = removeTab(id, close)
      setClosing(null)
      if (typeof reply === 'string' && reply !== '') setNotice(left, { type: 'error', text: reply })
    } catch (failure) {
      // The question stays open, its Cancel the end of this close: the
      // failure is told in it, where the user is, and under it.
      if (close !== null && mounted.current) closes.current.set(id, close)
      else close?.cancel()
      const text = command_error_text(failure)
      setClosing((shown) => (shown?.id === id ? { ...shown, deleteFailed: text } : shown))
      setNotice(asked, { type: 'error', text })
    } finally {
      setDeleting(false)
    }
  }

  const rename = (id: string, name: string) => {
    invoke_command('rename_workspace', { workspaceId: id, newName: name }).then(
      () => store.update(id, (t) => ({ repo: { ...t.repo, workspace_name: name } })),
      // The tab keeps its old name, which shows the rename did not happen.
      (failure: unknown) => console.warn('Rename failed:', command_error_text(failure)),
    )
  }

  const chooseSubTab = (sub: SubTab) => {
    if (active === null) return
    store.update(active, { activeSubTab: sub })
    if (sub === 'history') void refreshAll()
  }

  return {
    user,
    restored,
    activeAccount,
    switchTo,
    chooseSubTab,
    rename,
    closeTab,
    keepFiles,
    deleteWorkspace,
    closing,
    cancelClose,
    deleting,
    dialog: {
      open: dialogOpen,
      show: () => setDialogOpen(true),
      hide: () => setDialogOpen(false),
      repositories,
      account: listAccount,
      loading: listLoading,
      error: listError,
      setError: setListError,
      load: loadRepositories,
      openCall,
      onOpened,
      onSwitchTo: onSwitchToRepository,
    },
  }
}
