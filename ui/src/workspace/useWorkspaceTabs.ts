// The workspace tabs and the repositories behind them: the tabs restored when
// the screen is shown, switching, the open-repository dialog's list, opening,
// closing (keeping or deleting the files) and renaming, and the sub-tab choice.
import { useCallback, useEffect, useRef, useState } from 'react'
import { command_error_code, command_error_text } from '../lib/errors'
import { ui_event_bus } from '../lib/event_bus'
import { confirm_dialog, invoke_command, invoke_command_with } from '../shell/shell_api'
import { useCurrentUser } from '../sign_in/session'
import type { TabClose, TabRun } from './checkin_runs'
import type { OpenCall } from './OpenRepositoryDialog'
import type { SubTab } from './tab_store'
import { unsent_work, type UnsentWork } from './pending'
import type { Repository, RepositoryInfo, ResultMessage, StampedPath } from './types'
import { consent_to } from './consent'
import type { WorkspaceCore } from './workspace_core'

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
  /** Tab `id` is closed: what of it goes with it (its questions, its progress) goes. */
  onClosed: (id: string) => void
  /** Workspace `id` opened for the first time (a clone or a first download). */
  onFirstOpen: (id: string) => void
}

/** The question before closing tab `label` while `runs` run there (the tab's runs registry): what becomes of each. */
export function close_question(label: string, runs: readonly TabRun[]): string {
  const what = {
    upload: `${label} is uploading a check-in. The upload goes on after the tab is closed; its result shows when the workspace is opened again.`,
    compile: `${label} has a check-in waiting for its compile. Closing the tab calls the check-in off: nothing will be checked in (the compile runs to its end).`,
    'checkin-start': `${label} has a check-in about to start. Closing the tab calls the check-in off: nothing will be checked in.`,
    sync: `${label} is syncing. The sync goes on after the tab is closed; its result shows when the workspace is opened again.`,
    'sync-look': `${label} is about to sync files from the server (it looks at the workspace first). Closing the tab calls the sync off: nothing will be synced.`,
    restore: `${label} is restoring files from its history. The restore goes on after the tab is closed; its result shows when the workspace is opened again.`,
    'restore-look': `${label} is about to restore files from its history (it looks at the workspace first). Closing the tab calls the restore off: nothing will be restored.`,
    publish: `${label} is publishing a build. The publish goes on after the tab is closed; its result shows on the tab shown when it ends.`,
    'publish-start': `${label} is about to publish a build. Closing the tab calls the publish off: nothing will be published.`,
    build: `${label} is building its project after a sync or its first download (editor binaries, project files or a compile). Closing the tab calls the build off: the step under way runs to its end, and nothing more is built.`,
  }
  return [...runs.map((run) => what[run]), 'Close anyway?'].join('\n\n')
}

/**
 * The close question on screen: its tab, what deleting the workspace would
 * lose (null while the folder is looked at) with the stamps of what the look
 * saw (which the deletion carries) and why the look failed, and why a
 * deletion of it failed.
 */
export interface ClosingTab {
  id: string
  name: string
  work: UnsentWork[] | null
  stamps: StampedPath[]
  lookFailed: string
  deleteFailed: string
}

export function useWorkspaceTabs({ store, channel, mounted, checkins }: WorkspaceCore, deps: WorkspaceTabsDeps) {
  const { active, redetectProject, refreshAll, setNotice, onClosed } = deps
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
  // The closes being asked or answered, by tab: meanwhile the tab's runs
  // send nothing. One that goes ahead leaves here for the tab's removal.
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

  /** The close of tab `id` goes ahead: what it calls off is off for good, and no run of the tab that has not acted starts. */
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
    // From the question on, whatever of them ends meanwhile (a compile, a
    // look at the workspace), the tab's runs wait for the answer.
    const close = checkins.closing(id)
    // Its close is asked or answered already: this press adds nothing.
    if (close === null) return
    closes.current.set(id, close)
    // Every way out but a yes (a no, a question the window could not ask,
    // the screen gone) leaves the tab open and gives its runs back.
    let agreed = false
    try {
      const runs = checkins.stages(id)
      agreed = runs.length === 0 || (await confirm_dialog(close_question(store.label(id), runs)))
    } catch (failure) {
      setNotice(id, { type: 'error', text: `${store.label(id)} was not closed: ${command_error_text(failure)}` })
    } finally {
      if (!agreed || !mounted.current || closes.current.get(id) !== close) {
        if (closes.current.get(id) === close) closes.current.delete(id)
        close.cancel()
        agreed = false
      }
    }
    if (!agreed) return
    close.agree()
    const asked: ClosingTab = { id, name: store.label(id) || 'this workspace', work: null, stamps: [], lookFailed: '', deleteFailed: '' }
    setClosing(asked)
    lookAtWork(asked)
  }

  /**
   * What deleting the workspace of question `asked` would lose, from the
   * backend's look at its folder now (the tab's rows may be older than the
   * last edit), with the stamps of what it saw: the deletion carries them
   * back and is refused where the folder holds work this look did not show.
   * A failed look says what the tab's rows know, with no stamp.
   */
  const lookAtWork = (asked: ClosingTab) => {
    const answered = (looked: Pick<ClosingTab, 'work' | 'stamps' | 'lookFailed'>) =>
      setClosing((shown) => (shown === asked ? { ...asked, ...looked } : shown))
    invoke_command('delete_workspace_at_risk', { workspaceId: asked.id }).then(
      (question) => answered({ work: question.work, stamps: question.stamps, lookFailed: '' }),
      (failure: unknown) => answered({ work: unsent_work(store.tab(asked.id)?.files ?? [], null), stamps: [], lookFailed: command_error_text(failure) }),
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
    // What the question showed, which the deletion carries: nothing when it showed nothing.
    const pressed = closing
    const shown = pressed?.id === id ? pressed.stamps : []
    // Nothing is checked in from a folder being deleted, also when the deletion fails.
    const close = goAhead(id)
    setDeleting(true)
    try {
      const reply = await channel.change(
        () => invoke_command('delete_workspace', { workspaceId: id, ...consent_to(shown.map((s) => s.path), shown) }),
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
      if (command_error_code(failure) === 'UNSHOWN_WORK' && pressed?.id === id) {
        // Work the question did not show (saved or checked out since it looked): it looks again, and names it.
        const again: ClosingTab = { ...pressed, work: null, stamps: [], lookFailed: '', deleteFailed: text }
        setClosing((shown) => (shown?.id === id ? again : shown))
        lookAtWork(again)
      } else setClosing((shown) => (shown?.id === id ? { ...shown, deleteFailed: text } : shown))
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
