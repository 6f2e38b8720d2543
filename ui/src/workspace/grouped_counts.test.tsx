// Every count the workspace shows is grouped by thousands, as the file count
// and the check-in counts already are: the chips, a folder's count, the
// Force Sync question, the transfer and restore progress, the restore's
// notice, the publish step, the Pending view's count and the tab's pill.
import { render, screen, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { RestoreProgressDialog } from '../history/RestoreDialogs'
import { restored_text } from '../history/useHistoryRestores'
import { installFakeShell } from '../test/fake-shell'
import { file_entry_factory } from '../test/file_entry'
import { CheckinDraft } from './checkin_draft'
import { FileListPanel } from './FileListPanel'
import { PendingPanel } from './PendingPanel'
import { TabMemory } from './tab_store'
import { force_sync_texts, sync_button_title, sync_notice_text } from './pending'
import { publish_progress_view } from './PublishBuildDialog'
import { RepositoryTabBar } from './RepositoryTabBar'
import { DownloadDialog, UploadDialog } from './TransferDialogs'
import type { UploadProgress } from './types'
import { SubTabs } from './WorkspaceToolbar'

const ignore = () => undefined
const entry = file_entry_factory({ file_size: 0 })

const upload = (phase: string, current_file_index: number, total_files: number): UploadProgress => ({
  workspace_id: 'wa',
  phase,
  current_file: 'Content/Maps/L.umap',
  current_file_index,
  total_files,
  bytes_uploaded: 0,
  total_bytes: 1024,
  speed_bytes_per_sec: 0,
  eta_seconds: 0,
  active_uploads: 0,
  current_concurrency: 8,
})

describe('the counts shown are grouped by thousands', () => {
  it.each([
    { name: 'the Force Sync question', text: force_sync_texts(1200).text, has: 'overwrite 1,200 selected file(s)' },
    { name: 'the Force Sync title', text: force_sync_texts(1200).title, has: 'Force Sync (1,200 files)' },
    { name: "a sync's notice", text: sync_notice_text({ downloaded: 0, removed: 1200, downloaded_paths: [], kept: Array.from({ length: 1500 }, (_, i) => `k${String(i)}`) }, false), has: '1,200 removed, 1,500 with local changes kept' },
    { name: "the Sync button's title", text: sync_button_title(1200), has: 'Sync (1,200 files available)' },
    { name: "a commit restore's notice", text: restored_text(12000, 'commit', 'abcdef123456'), has: '12,000 file(s) restored from commit' },
    { name: "a snapshot restore's notice", text: restored_text(20000, 'snapshot', 'abcdef123456'), has: '20,000 file(s) restored (full project' },
    {
      name: 'the publish step',
      text: publish_progress_view({ phase: 'uploading', current_file_index: 1199, total_files: 20000, total_bytes: 0, bytes_processed: 0, current_file: '' }).step,
      has: 'Uploading 1,200 / 20,000',
    },
  ])('in $name', ({ text, has }) => {
    expect(text).toContain(has)
  })

  it.each([
    { name: 'the analysis of an upload', dialog: <UploadDialog progress={upload('chunking', 242, 1500)} onCancel={ignore} />, shows: 'File 242/1,500' },
    { name: 'the commit of an upload', dialog: <UploadDialog progress={upload('committing', 12000, 20000)} onCancel={ignore} />, shows: '12,000/20,000 file(s) committed' },
    { name: 'the upload of a file', dialog: <UploadDialog progress={upload('uploading', 1200, 20000)} onCancel={ignore} />, shows: 'File 1,200/20,000: Content/Maps/L.umap' },
    {
      name: 'a download',
      dialog: (
        <DownloadDialog
          progress={{ phase: 'downloading', current_file: 'a.bin', current_file_index: 1200, total_files: 20000, bytes_downloaded: 0, total_bytes: 0, speed_bytes_per_sec: 0, eta_seconds: 0 }}
          onCancel={ignore}
        />
      ),
      shows: ['File 1,200/20,000: a.bin', '1,200/20,000 files'],
    },
    {
      name: 'a restore',
      dialog: <RestoreProgressDialog progress={{ current: 1200, total: 20000, path: 'Content/a.uasset' }} onCancel={ignore} />,
      shows: ['File 1,200/20,000: a.uasset', '1,200/20,000 files'],
    },
  ])('in the progress of $name', ({ dialog, shows }) => {
    render(dialog)
    for (const text of [shows].flat()) expect(screen.getByText(text, { normalizer: (t) => t.replace(/\s+/g, ' ').trim() })).toBeTruthy()
  })

  it("in the file list's chips and a folder's count", () => {
    const files = [...Array.from({ length: 19999 }, (_, i) => entry(`Content/f${String(i)}.bin`)), entry('Content/m.bin', { sync_status: 'modified', modified: true })]
    render(
      <FileListPanel
        files={files}
        repoId={1}
        workspace="Alpha"
        draft={new CheckinDraft()}
        currentUsername="ann"
        isSyncingServer={false}
        isLoading={false}
        deletedPaths={new Set()}
        expandedFolders={new Set()}
        onToggleFolder={ignore}
        onRefresh={vi.fn()}
        onCheckout={() => Promise.resolve()}
        onCheckin={() => Promise.resolve(true)}
        onRevert={() => Promise.resolve()}
        onUndoDelete={vi.fn()}
        onAddFiles={() => Promise.resolve()}
        onDeleteFiles={vi.fn()}
        onSyncFiles={() => Promise.resolve()}
        onShowFileHistory={vi.fn()}
        onSelectionChange={vi.fn()}
      />,
    )
    expect(screen.getByRole('button', { name: '19,999 synced' })).toBeTruthy()
    expect(screen.getByText('(20,000)')).toBeTruthy()
  })

  it("in the Pending view's tab and the tab's pill, each apart from its label", () => {
    render(<SubTabs subTab="files" pendingCount={1200} onSubTab={ignore} />)
    expect(screen.getByRole('tab', { name: 'Pending 1,200' })).toBeTruthy()
    render(
      <RepositoryTabBar
        tabs={[{ id: 'wa', name: 'Alpha', pendingCount: 1200, isUploading: false }]}
        activeId="wa"
        onSwitch={ignore}
        onClose={ignore}
        onAdd={ignore}
        onRename={ignore}
      />,
    )
    expect(screen.getByTestId('pending-pill').textContent).toBe('1,200')
    expect(screen.getByTestId('repository-tab').textContent).toContain('Alpha 1,200')
  })

  it("in the pending changes' heading and a folder's count in the Pending view", () => {
    installFakeShell().fail('admin_get_templates', JSON.stringify({ error: 'Server error: HTTP 404 Not Found', code: 'SERVER_ERROR' }))
    const memory = new TabMemory()
    const added = Array.from({ length: 1200 }, (_, i) => entry(`Content/n${String(i)}.txt`, { status: 'untracked', sync_status: 'local_only', version: 0 }))
    render(
      <PendingPanel
        files={added}
        locks={[]}
        currentUsername="ann"
        deletedPaths={new Set()}
        dismissedPaths={new Set()}
        changelists={[{ id: 0, name: 'Default', description: '', files: [] }]}
        repoId={7}
        draftOf={(id, initial) => memory.draft('w1', id, initial)}
        onCheckin={() => Promise.resolve(true)}
        onRevert={() => Promise.resolve()}
        onUndoDelete={ignore}
        onDismiss={ignore}
        onRefresh={ignore}
        onCreateChangelist={() => Promise.resolve()}
        onRenameChangelist={() => Promise.resolve()}
        onDeleteChangelist={() => Promise.resolve()}
        onMoveFiles={() => Promise.resolve()}
      />,
    )
    expect(screen.getByText('My Pending Changes (1,200)')).toBeTruthy()
    const folder = screen.getAllByText('Content').map((name) => name.parentElement).find((row) => row?.textContent?.includes('1,200'))
    expect(folder).toBeTruthy()
    expect(within(folder as HTMLElement).getByText('1,200')).toBeTruthy()
  })
})
