// The active tab's sub-view: the file list (or the missing-folder view), the
// pending changes, or the history.
import { FolderX } from 'lucide-react'
import { Button } from '../components/controls'
import { CommitHistoryList } from '../history/CommitHistoryList'
import type { HistoryRestores } from '../history/useHistoryRestores'
import { usePending } from '../lib/use_target'
import { FileListPanel } from './FileListPanel'
import { PendingPanel } from './PendingPanel'
import type { CheckinDraft } from './checkin_draft'
import type { RunOfTab } from './checkin_runs'
import type { DraftKey, KeptSelection, WorkspaceTabState } from './tab_store'
import type { FileEntry } from './types'
import type { useFileOperations } from './useFileOperations'

const NO_FILES: FileEntry[] = []

export function ActiveTabView({
  tab,
  label,
  username,
  ops,
  restores,
  onRefresh,
  onRemoveTab,
  onShowTimeline,
  onAddToTask,
  onToggleFolder,
  draftOf,
  pendingSelection,
}: {
  tab: WorkspaceTabState
  /** The tab's label as the tab bar shows it. */
  label: string
  username: string
  ops: ReturnType<typeof useFileOperations>
  restores: HistoryRestores
  onRefresh: () => Promise<void>
  /** The missing-folder view's way out: the tab goes, the files were gone already. */
  onRemoveTab: () => Promise<void>
  onShowTimeline: (path: string) => void
  onAddToTask: (path: string) => void
  onToggleFolder: (path: string) => void
  /** The tab's message being written for a changelist, which the tab keeps. */
  draftOf: (key: DraftKey, initial?: string) => CheckinDraft
  /** The files chosen in the Pending view, which the tab keeps with its messages. */
  pendingSelection: KeptSelection
}) {
  const repoId = Number(tab.repo.id)
  const { pending: removing, run: removeOnce } = usePending()
  // Until the tab's project is first known the toolbar above may still grow
  // (the engine tools come with it): the list waits with it, so that it is
  // first drawn where it stays.
  const settling = tab.projectInfo === undefined
  // A check-in is the tab's where it was pressed, whatever is shown when it starts.
  const id = tab.repo.workspace_id
  // Its run of the tab is entered at the press, before the press waits: the tab's close asks about it from then on.
  const checkinPress = () => ops.pressCheckin(id)
  const checkin = (paths: string[], message: string, run?: RunOfTab | null) => ops.checkin(id, paths, message, run ?? undefined)
  const checkinNotSent = (why: string) => ops.checkinNotSent(id, why)
    if (tab.activeSubTab === 'files')
    return tab.folderMissing ? (
      <div className="flex flex-1 items-center justify-center p-8">
        <div role="alert" className="flex max-w-lg flex-col items-center gap-3 rounded-xl border border-warning/40 bg-warning/5 p-6 text-center">
          <FolderX className="h-10 w-10 text-warning" />
          <h2 className="text-lg font-semibold text-ink">Dossier du workspace introuvable</h2>
          <p className="text-sm text-ink-2">Le dossier local de ce workspace a été déplacé ou supprimé. Rien n'est affiché tant qu'il n'existe pas :</p>
          <code className="break-all rounded bg-subtle px-2 py-1 text-xs text-ink">{tab.repo.local_path}</code>
          <Button tone="secondary" disabled={removing} onClick={() => void removeOnce(onRemoveTab)}>
            Retirer l'onglet
          </Button>
          <p className="text-xs text-ink-3">Pour reprendre le travail, re-clonez le projet via le bouton +.</p>
        </div>
      </div>
    ) : (
      <FileListPanel
        key={tab.repo.workspace_id}
        files={settling ? NO_FILES : tab.files}
        repoId={repoId}
        workspace={label}
        currentUsername={username}
        isSyncingServer={tab.isSyncingServer}
        isLoading={tab.isLoading || settling}
        deletedPaths={tab.deletedPaths}
        dismissedPaths={tab.dismissedPaths}
        onRefresh={onRefresh}
        onCheckout={ops.checkout}
        draft={draftOf('files')}
        onCheckin={checkin}
        onCheckinNotSent={checkinNotSent}
        onCheckinPress={checkinPress}
        onRevert={ops.revert}
        onUndoDelete={ops.undoDelete}
        onAddFiles={ops.checkout}
        onDeleteFiles={ops.markDeleted}
        onSyncFiles={ops.syncSelected}
        onShowFileHistory={restores.showHistory}
        onShowTimeline={onShowTimeline}
        onAddToTask={onAddToTask}
        onSelectionChange={(paths) => (ops.selectedPaths.current = paths)}
        expandedFolders={tab.expandedFolders}
        onToggleFolder={onToggleFolder}
      />
    )
  if (tab.activeSubTab === 'pending')
    return (
      <PendingPanel
        key={tab.repo.workspace_id}
        files={tab.files}
        locks={tab.locks}
        currentUsername={username}
        deletedPaths={tab.deletedPaths}
        dismissedPaths={tab.dismissedPaths}
        changelists={tab.changelists}
        repoId={repoId}
        draftOf={draftOf}
        keptSelection={pendingSelection}
        onCheckin={checkin}
        onCheckinNotSent={checkinNotSent}
        onCheckinPress={checkinPress}
        onRevert={ops.revert}
        onUndoDelete={ops.undoDelete}
        onDismiss={ops.dismiss}
        onRefresh={onRefresh}
        onCreateChangelist={(name, description) => ops.changelistCall(id, 'create_changelist', { name, description })}
        onRenameChangelist={async (changelistId, name, description) => {
          await ops.changelistCall(id, 'rename_changelist', { changelistId, name, description })
        }}
        onDeleteChangelist={async (changelistId) => {
          await ops.changelistCall(id, 'delete_changelist', { changelistId })
        }}
        onMoveFiles={async (paths, changelistId) => {
          await ops.changelistCall(id, 'move_files_to_changelist', { paths, changelistId })
        }}
      />
    )
  return (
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
        workspaceId={tab.repo.workspace_id}
        currentUsername={username}
      />
    )

}
