// The workspace: one tab per open workspace, each tab's files, history and
// pending changes, the toolbar, and the transfer dialogs. The tabs' state is
// one store keyed by workspace id; every workspace call names the tab it is
// made for, and the loads and refreshes of a tab go through the workspace
// channel, so that they order with the tab switches. The screen puts together the parts
// under workspace/: the tabs (useWorkspaceTabs), their data (useTabData), the
// file operations and transfers (useFileOperations), the engine tools and
// build publishing.
import { FolderGit2 } from 'lucide-react'
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react'
import { Button, CentredSpinner } from '../components/controls'
import { account_color } from '../lib/accounts'
import { useTarget } from '../lib/use_target'
import { request_cancel } from '../shell/cancel'
import { useBackendEvent } from '../shell/useBackendEvent'
import { FileTimelineDialog } from '../history/FileTimelineDialog'
import { useHistoryRestores } from '../history/useHistoryRestores'
import { ActiveTabView } from '../workspace/ActiveTabView'
import { AddToTaskDialog } from '../workspace/AddToTaskDialog'
import { CloseWorkspaceDialog } from '../workspace/CloseWorkspaceDialog'
import { BinariesBanner } from '../workspace/EditorBinaries'
import { BuildOutput, useEngineTools } from '../workspace/EngineTools'
import { NOTICE_MS, NoticeLayer, useNotice } from '../workspace/Notice'
import { OpenRepositoryDialog } from '../workspace/OpenRepositoryDialog'
import { file_counts } from '../workspace/pending'
import { toggle_set } from '../workspace/pending_view'
import { PublishBuildLayers, usePublishBuild } from '../workspace/PublishBuildDialog'
import { RepositoryTabBar, type TabView } from '../workspace/RepositoryTabBar'
import { tab_labels, tab_name, type TabsSnapshot, type TabStore, type WorkspaceTabState } from '../workspace/tab_store'
import { DownloadDialog, ForceSyncDialog, KeptFilesDialog, UploadDialog } from '../workspace/TransferDialogs'
import type { ProjectInfo, ResultMessage } from '../workspace/types'
import { shown_download, useFileOperations } from '../workspace/useFileOperations'
import { useTabData } from '../workspace/useTabData'
import { account_label, of_account, useWorkspaceTabs } from '../workspace/useWorkspaceTabs'
import { useWorkspaceCore } from '../workspace/workspace_core'
import { WorkspaceToolbar } from '../workspace/WorkspaceToolbar'

/**
 * The tab bar's view of the tabs: account marks while the tabs are not all of
 * the active account (`activeAccount`, '' when not known): tabs of two
 * accounts or more, or another account's tabs only (after a switch to an
 * account without tabs of its own), whose click makes that account active.
 * Tabs that would show one name are told apart.
 */
export function tab_views(tabs: readonly WorkspaceTabState[], uploadingTab: string | null, activeAccount = ''): TabView[] {
  const keys = new Set(tabs.map((t) => t.repo.account_key ?? '').filter((k) => k !== ''))
  if (activeAccount !== '' && keys.size > 0) keys.add(activeAccount)
  const names = tab_labels(tabs.map((t) => t.repo))
  return tabs.map((t, i) => {
    const key = t.repo.account_key ?? ''
    const view: TabView = {
      id: t.repo.workspace_id,
      name: names[i] ?? tab_name(t.repo),
      pendingCount: file_counts(t.files, t.deletedPaths, t.dismissedPaths).pending,
      isUploading: uploadingTab === t.repo.workspace_id,
    }
    if (t.repo.local_path) view.folder = t.repo.local_path
    if (keys.size > 1) {
      view.accountColor = account_color(key)
      view.accountTitle = account_label(key, t.repo.server_url)
    }
    return view
  })
}

/** The result `field` of tab `active` as the tabs' `snapshot` holds it: gone NOTICE_MS after it first showed. */
function useTabResult(store: TabStore, snapshot: TabsSnapshot, active: string | null, field: 'checkinResult' | 'restoreResult'): ResultMessage | null {
  const result = active === null ? null : (snapshot.tabs.get(active)?.[field] ?? null)
  useEffect(() => {
    if (result === null || active === null) return
    const timer = window.setTimeout(() => store.update(active, (t) => (t[field] === result ? { [field]: null } : {})), NOTICE_MS)
    return () => window.clearTimeout(timer)
  }, [active, field, result, store])
  return result
}

export function WorkspaceScreen() {
  const core = useWorkspaceCore()
  const { store } = core
  const snapshot = useSyncExternalStore(store.subscribe, store.get)
  const active = snapshot.active
  // A notice is shown on the tab its caller names, only while that tab is shown.
  const { notice, setNotice } = useNotice(active)
  // The notice layer's slot for the build's banner and the publish's result: one column, none over another.
  const [corner, setCorner] = useState<HTMLElement | null>(null)
  const [addToTask, setAddToTask] = useState<{ repoId: number; path: string } | null>(null)
  // The tab the timeline was opened for, taken then: its calls stay that workspace's.
  const [timeline, setTimeline] = useState<{ path: string; repoId: number; workspaceId: string } | null>(null)

  // The results of a tab's check-in (or check-in gate) and of its restore:
  // shown over whichever of its views is shown (where the user pressed), one
  // beside the other, and each gone NOTICE_MS after it first showed, as the
  // screen's notices are; one that comes while its tab is not shown waits
  // for the tab.
  const result = useTabResult(store, snapshot, active, 'checkinResult')
  const restoreResult = useTabResult(store, snapshot, active, 'restoreResult')
  const shown = useTarget(active)
  const activeTab = active === null ? undefined : snapshot.tabs.get(active)
  // The project facts are each tab's own: a tab shown again shows its tools
  // at once, as they were, while its project is detected again; another
  // tab's facts never show on it.
  const projectInfo = activeTab?.projectInfo ?? null
  const setProjectInfo = useCallback((id: string, info: ProjectInfo | null) => store.update(id, { projectInfo: info }), [store])

  const engine = useEngineTools({
    projectInfo,
    setProjectInfo,
    setNotice,
    activeWorkspace: () => store.get().active,
    tabLabel: (id) => store.label(id),
    runs: core.checkins,
  })
  const publish = usePublishBuild({ workspace: () => store.get().active, target: shown, shown: active, label: (id) => store.label(id), runs: core.checkins })
  const data = useTabData(core, active)
  const restores = useHistoryRestores({
    activeTab: () => store.tab(store.get().active),
    label: (id) => store.label(id),
    // The tab's, as a check-in's end is: kept for it when it was closed
    // meanwhile, beside (never folded into) the end of a check-in.
    report: (id, result) => core.checkins.report({ kind: 'restore', id, result }),
    refresh: data.refreshTab,
    runs: core.checkins,
  })
  const ops = useFileOperations(core, {
    projectInfo,
    engine,
    setNotice,
    detectProject: data.detectProject,
    refreshTab: data.refreshTab,
  })
  const tabsState = useWorkspaceTabs(core, {
    active,
    redetectProject: data.redetectProject,
    refreshAll: data.refreshAll,
    setNotice,
    onClosed: ops.closedTab,
    onFirstOpen: (id) => void engine.runPostSyncBuild('download', id),
  })

  // Subscribed for the engine tools, restores and build publishing of the same screen.
  const ignore = () => undefined
  useBackendEvent('publish-build-progress', ignore)
  useBackendEvent('binaries-upload-failed', ignore)
  useBackendEvent('binaries-upload-progress', ignore)
  useBackendEvent('binaries-install-progress', ignore)

  const tabs = useMemo(
    () => snapshot.order.map((id) => snapshot.tabs.get(id)).filter((t): t is WorkspaceTabState => t !== undefined),
    [snapshot],
  )
  const views = useMemo(() => tab_views(tabs, ops.uploadingTab, tabsState.activeAccount), [tabs, ops.uploadingTab, tabsState.activeAccount])
  // The open dialog's repositories are its listing account's: only that account's tabs count them as open.
  const listAccount = tabsState.dialog.account
  const openCounts = useMemo(() => {
    const counts = new Map<string, number>()
    for (const t of tabs) if (of_account(t.repo, listAccount)) counts.set(String(t.repo.id), (counts.get(String(t.repo.id)) ?? 0) + 1)
    return counts
  }, [tabs, listAccount])
  const knownPaths = useMemo(() => {
    const paths = new Map<string, string>()
    for (const t of tabs)
      if (of_account(t.repo, listAccount) && t.repo.local_path && !paths.has(String(t.repo.id))) paths.set(String(t.repo.id), t.repo.local_path)
    return paths
  }, [tabs, listAccount])

  const download = shown_download(ops.downloads, active, snapshot.tabs)
  // The question about a sync's kept files belongs to the tab that synced.
  const kept = active === null ? null : (ops.keptOffers.get(active) ?? null)

  const { dialog: repoDialog } = tabsState
  const dialog = repoDialog.open && (
    <OpenRepositoryDialog
      repositories={repoDialog.repositories}
      openCounts={openCounts}
      knownPaths={knownPaths}
      canCreate={tabsState.user.role === 'admin'}
      error={repoDialog.error}
      setError={repoDialog.setError}
      refreshing={repoDialog.loading}
      onRefresh={repoDialog.load}
      onOpened={repoDialog.onOpened}
      onSwitchTo={repoDialog.onSwitchTo}
      onClose={repoDialog.hide}
      openCall={repoDialog.openCall}
    />
  )

  const transfers = (
    <>
      {ops.uploadingTab !== null && (
        // The Cancel of this tab's check-in only: another tab's runs on.
        <UploadDialog progress={ops.uploadProgress} onCancel={() => request_cancel('cancel_upload', ops.uploadingTab !== null ? { workspaceId: ops.uploadingTab } : {})} />
      )}
      {download !== null && (
        // The Cancel of this download only: another tab's sync runs on.
        <DownloadDialog
          progress={download}
          onCancel={() => request_cancel('cancel_download', { workspaceId: download.workspace_id ?? '' })}
        />
      )}
      {ops.forceSync !== null && (
        <ForceSyncDialog
          count={ops.forceSync.paths.length}
          workspace={ops.forceSync.workspace}
          checking={ops.forceSync.checking}
          atRisk={ops.forceSync.atRisk}
          onCancel={() => ops.answerForceSync(false)}
          onConfirm={() => ops.answerForceSync(true)}
        />
      )}
      {kept !== null && (
        <KeptFilesDialog paths={kept.paths} workspace={kept.workspace} onKeep={() => ops.answerKept(kept.id, false)} onReplace={() => ops.answerKept(kept.id, true)} />
      )}
      {addToTask !== null && <AddToTaskDialog repoId={addToTask.repoId} filePath={addToTask.path} onClose={() => setAddToTask(null)} />}
    </>
  )

  // What the screen shows below its top row while no tab is active.
  const noRepository = (
    <>
      <div className="relative flex flex-1 flex-col">
        <NoticeLayer notices={[notice]} corner={setCorner} />
        <div className="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center">
          <h2 className="text-lg font-semibold text-ink">No repository selected</h2>
          <p className="text-sm text-ink-3">Select or clone a repository to get started.</p>
          <Button onClick={repoDialog.show}>Open Repository</Button>
        </div>
      </div>
      {dialog}
      {transfers}
      {/* A publish whose tab was closed: its progress, its Cancel and its result stay where the user is. */}
      <PublishBuildLayers publish={publish} corner={corner} />
    </>
  )

  // Until the saved tabs are read and the one to show is active (after an
  // account switch, say), one loading state rather than "no repository" first.
  const restoring = !tabsState.restored && activeTab === undefined
  const loading = <CentredSpinner label="Loading workspace" className="flex-1" />

  if (tabs.length === 0)
    return (
      <div className="flex h-full flex-col">
        <header className="flex items-center gap-3 border-b border-line-subtle px-8 py-5">
          <FolderGit2 className="h-6 w-6 text-accent" />
          <h1 className="text-xl font-semibold text-ink">Workspace</h1>
        </header>
        {restoring ? loading : noRepository}
      </div>
    )

  // Asked at the press of a tab's close button, whichever tab is shown, or none.
  const closing = tabsState.closing
  const closeDialog = closing !== null && (
    <CloseWorkspaceDialog
      question={closing}
      deleting={tabsState.deleting}
      onCancel={tabsState.cancelClose}
      onKeep={() => void tabsState.keepFiles(closing.id)}
      onDelete={() => void tabsState.deleteWorkspace(closing.id)}
    />
  )

  const tabBar = (
    <RepositoryTabBar
      tabs={views}
      activeId={active}
      onSwitch={(id) => void tabsState.switchTo(id)}
      onClose={(id) => void tabsState.closeTab(id)}
      onAdd={repoDialog.show}
      onRename={tabsState.rename}
    />
  )

  // Open tabs of which none is active: after a switch to an account that has
  // none of its own (the tabs are another account's), or when activating its
  // tab failed. The tabs stay at hand, and the view says what to do.
  if (activeTab === undefined)
    return (
      <div className="flex h-full min-h-0 flex-col">
        {tabBar}
        {restoring ? loading : noRepository}
        {closeDialog}
      </div>
    )

  const tab = activeTab
  // Counted once per store change in the tab views, not again on every render (upload progress re-renders often).
  const pending = views.find((v) => v.id === active)?.pendingCount ?? 0
  const repoId = Number(tab.repo.id)

  return (
    <div className="flex h-full min-h-0 flex-col">
      {tabBar}
      <WorkspaceToolbar
        subTab={tab.activeSubTab}
        pendingCount={pending}
        onSubTab={tabsState.chooseSubTab}
        engine={engine}
        publish={publish}
        pendingSync={data.pendingSync}
        // Also while the question about kept files is open: the Sync button's
        // tooltip would come back under the pointer, over that question.
        busy={tab.isSyncingServer || tab.isLoading || kept !== null}
        serverBusy={tab.isSyncingServer}
        onSync={() => {
          data.setPendingSync(0)
          void ops.sync(null, false)
        }}
        onStatus={() => void data.status()}
        onForceSync={ops.askForceSync}
      />
      <BinariesBanner tools={engine} activeWorkspace={active} />
      <div className="relative flex min-h-0 flex-1 flex-col">
        <NoticeLayer notices={[restoreResult, result, notice]} corner={setCorner} />
        <ActiveTabView
          tab={tab}
          label={views.find((v) => v.id === active)?.name ?? tab_name(tab.repo)}
          username={tabsState.user.username}
          ops={ops}
          restores={restores}
          // The tab's own: an operation of a panel that ends after another tab was shown refreshes its tab, not that one.
          onRefresh={() => data.refreshTab(tab.repo.workspace_id)}
          onRemoveTab={() => tabsState.keepFiles(tab.repo.workspace_id)}
          onShowTimeline={(path) => setTimeline({ path, repoId, workspaceId: tab.repo.workspace_id })}
          onAddToTask={(path) => setAddToTask({ repoId, path })}
          onToggleFolder={(path) => store.update(tab.repo.workspace_id, (t) => ({ expandedFolders: toggle_set(t.expandedFolders, path) }))}
          draftOf={(key, initial) => store.draft(tab.repo.workspace_id, key, initial)}
          pendingSelection={store.selection(tab.repo.workspace_id)}
        />
      </div>
      {/* Below the lists, of a height of its own: opening it and its lines move nothing under the pointer. */}
      <BuildOutput tools={engine} corner={corner} />
      {closeDialog}
      {restores.layers}
      <PublishBuildLayers publish={publish} corner={corner} />
      {timeline !== null && (
        <FileTimelineDialog repoId={timeline.repoId} workspaceId={timeline.workspaceId} path={timeline.path} onClose={() => setTimeline(null)} />
      )}
      {dialog}
      {transfers}
    </div>
  )
}
