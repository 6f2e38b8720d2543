import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { Button } from '../components/controls'
import { installFakeShell } from '../test/fake-shell'
import { fresh_tab, type WorkspaceTabState } from '../workspace/tab_store'
import type { HistoryEntry, ResultMessage } from '../workspace/types'
import { folder_history } from './RestoreDialogs'
import { useHistoryRestores } from './useHistoryRestores'
import { file_entry_factory } from '../test/file_entry'

const file = file_entry_factory({ modified: false })

const FILES = [
  file('Content/Maps/A.umap', { is_locked: true }), // checked out by the user
  file('Content/Maps/B.umap', { sync_status: 'modified' }),
  file('Content/Maps/C.umap'),
  file('Config/Game.ini', { is_locked: true, locked_by: 'bob' }), // someone else's lock: nothing local at stake
]

const HISTORY: HistoryEntry[] = [
  {
    commit_hash: 'aaaa1111bbbb2222',
    message: 'maps',
    author: 'ann',
    created_at: '2026-03-02T10:00:00Z',
    files: [
      { path: 'Content/Maps/C.umap', revision_number: 4, file_size: 2048 },
      { path: 'Content/MapsOld/X.umap', revision_number: 1, file_size: 1 },
    ],
  },
  { commit_hash: 'cccc3333', message: '', author: 'bob', created_at: '2026-03-01T10:00:00Z', files: [{ path: 'Config/Game.ini', revision_number: 2, file_size: 10 }] },
]

function Host({ tab, report, refresh, ops }: { tab: WorkspaceTabState; report: (r: ResultMessage) => void; refresh: () => Promise<void>; ops: { current?: ReturnType<typeof useHistoryRestores> } }) {
  const restores = useHistoryRestores({
    activeTab: () => tab,
    call: (_id, name, ...args) => import('../shell/shell_api').then((m) => m.invoke_command(name, ...args)),
    report: (_id, r) => report(r),
    refresh,
  })
  ops.current = restores
  return (
    <>
      <Button onClick={() => restores.showHistory('Content/Maps', true)}>folder</Button>
      <Button onClick={() => restores.showHistory('', true)}>all</Button>
      <Button onClick={() => restores.showHistory('Content/Maps/C.umap', false)}>file</Button>
      <span data-testid="busy">{String(restores.isDownloading)}</span>
      {restores.layers}
    </>
  )
}

function mount() {
  const shell = installFakeShell()
    .reply('get_repository_history', JSON.stringify(HISTORY))
    .reply('get_file_history', JSON.stringify([HISTORY[0]]))
    .reply('download_file_revision', 'null')
    .reply('download_commit_files', '3')
    .reply('cancel_download', 'null')
  const tab = { ...fresh_tab({ id: 7, name: 'Game', workspace_id: 'w1', local_path: '/work/game' }), files: FILES }
  const report = vi.fn()
  const refresh = vi.fn(() => Promise.resolve())
  const ops: { current?: ReturnType<typeof useHistoryRestores> } = {}
  render(<Host tab={tab} report={report} refresh={refresh} ops={ops} />)
  const run = (f: (r: ReturnType<typeof useHistoryRestores>) => Promise<void>) => {
    let done: Promise<void> = Promise.resolve()
    act(() => {
      done = f(ops.current as ReturnType<typeof useHistoryRestores>)
    })
    return done
  }
  return { shell, report, refresh, run }
}

const args = (shell: ReturnType<typeof installFakeShell>, name: string) => shell.calls.filter((c) => c.name === name).map((c) => c.args)

describe('history dialog', () => {
  it('keeps a folder history to the commits under the folder, and "Get all" restores only those paths', async () => {
    const { shell } = mount()
    fireEvent.click(screen.getByText('folder'))
    const dialog = await screen.findByRole('dialog', { name: 'History' })
    expect(within(dialog).getByText('History: Content/Maps')).toBeTruthy()
    expect(within(dialog).getByText('Content/Maps/')).toBeTruthy()
    await within(dialog).findByText('maps')
    expect(within(dialog).queryByText('(no message)')).toBeNull()
    fireEvent.click(within(dialog).getByRole('button', { name: 'Get all' }))
    await waitFor(() => expect(args(shell, 'download_commit_files')).toHaveLength(1))
    expect(args(shell, 'download_commit_files')[0]).toEqual({
      commitHash: 'aaaa1111bbbb2222',
      files: [{ path: 'Content/Maps/C.umap', revision: 4 }],
      mode: 'commit',
    })
    expect(within(dialog).getByRole('button', { name: 'Get all' }).title).toBe('Get all 1 file from this commit')
  })

  it('shows every commit for the empty folder, and a file by its name over its path', async () => {
    mount()
    fireEvent.click(screen.getByText('all'))
    const dialog = await screen.findByRole('dialog', { name: 'History' })
    expect(within(dialog).getByText('History: All files')).toBeTruthy()
    expect(await within(dialog).findByText('(no message)')).toBeTruthy()
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }))
    fireEvent.click(screen.getByText('file'))
    const again = await screen.findByRole('dialog', { name: 'History' })
    expect(within(again).getByText('History: C.umap')).toBeTruthy()
    expect(within(again).getByText('Content/Maps/C.umap')).toBeTruthy()
    // Expanding shows the file rows with their own restore.
    fireEvent.click(await within(again).findByText('maps'))
    expect(within(again).getByRole('button', { name: 'Get r4 of Content/Maps/C.umap' })).toBeTruthy()
    expect(within(again).getByText('2 KB')).toBeTruthy()
  })

  it('says "No history found." after a failed load', async () => {
    const { shell } = mount()
    shell.fail('get_file_history', { error: 'offline' })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    fireEvent.click(screen.getByText('file'))
    expect(await screen.findByText('No history found.')).toBeTruthy()
    expect(warn).toHaveBeenCalledWith('Failed to load history:', 'offline')
    warn.mockRestore()
  })

  it('folder_history matches the folder by whole segment', () => {
    expect(folder_history(HISTORY, 'Content/Maps').map((h) => h.files.map((f) => f.path))).toEqual([['Content/Maps/C.umap']])
  })
})

describe('restores', () => {
  it('restores a file that is neither checked out nor modified without a question', async () => {
    const { shell, report, refresh, run } = mount()
    await run((r) => r.restoreRevision('Content/Maps/C.umap', 4))
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(args(shell, 'download_file_revision')).toEqual([{ path: 'Content/Maps/C.umap', revision: 4, saveTo: '/work/game/Content/Maps/C.umap' }])
    expect(report).toHaveBeenCalledWith({ type: 'success', text: 'r4 of C.umap restored' })
    expect(refresh).toHaveBeenCalled()
  })

  it.each([
    ['a revision over a checked-out file', (r: ReturnType<typeof useHistoryRestores>) => r.restoreRevision('Content/Maps/A.umap', 2), ['Content/Maps/A.umap']],
    [
      "a commit's files, naming only those at risk",
      (r: ReturnType<typeof useHistoryRestores>) =>
        r.getCommitFiles('aaaa1111', [
          { path: 'Content/Maps/B.umap', revision_number: 3, file_size: 1 },
          { path: 'Content/Maps/C.umap', revision_number: 4, file_size: 1 },
          { path: 'Config/Game.ini', revision_number: 2, file_size: 1 },
        ]),
      ['Content/Maps/B.umap'],
    ],
    ['the full project', (r: ReturnType<typeof useHistoryRestores>) => r.getSnapshot('aaaa1111'), ['Content/Maps/A.umap', 'Content/Maps/B.umap']],
  ])('asks before restoring %s, and a no writes nothing', async (_name, restore, named) => {
    const { shell, report, run } = mount()
    const done = run(restore)
    const question = await screen.findByRole('dialog', { name: 'Overwrite local changes?' })
    expect(within(within(question).getByRole('list')).getAllByRole('listitem').map((li) => li.textContent)).toEqual(named)
    fireEvent.click(within(question).getByRole('button', { name: 'Cancel' }))
    await done
    expect(shell.names().filter((n) => n.startsWith('download_'))).toEqual([])
    expect(report).not.toHaveBeenCalled()
  })

  it('restores the full project after a yes, with an empty file list and its progress', async () => {
    const { shell, report, run } = mount()
    let finish: (n: string) => void = () => undefined
    shell.handle('download_commit_files', () => new Promise<string>((r) => (finish = r)))
    const done = run((r) => r.getSnapshot('aaaa1111bbbb2222'))
    fireEvent.click(await screen.findByRole('button', { name: 'Restore anyway' }))
    await waitFor(() => expect(args(shell, 'download_commit_files')).toEqual([{ commitHash: 'aaaa1111bbbb2222', files: [], mode: 'snapshot' }]))
    act(() => shell.emit('commit-download-progress', { current: 1, total: 4, path: 'Content/Maps/A.umap' }))
    const modal = screen.getByRole('dialog', { name: 'Restoring Files...' })
    expect(within(modal).getByText('File 1/4: A.umap')).toBeTruthy()
    expect(within(modal).getByText('1/4 files')).toBeTruthy()
    expect(within(modal).getByText('25%')).toBeTruthy()
    expect(screen.getByTestId('busy').textContent).toBe('true')
    fireEvent.click(within(modal).getByRole('button', { name: 'Cancel' }))
    expect(shell.names()).toContain('cancel_download')
    act(() => shell.emit('commit-download-progress', { done: true }))
    expect(screen.queryByRole('dialog', { name: 'Restoring Files...' })).toBeNull()
    finish('4')
    await done
    expect(report).toHaveBeenCalledWith({ type: 'success', text: '4 file(s) restored (full project at aaaa1111)' })
  })

  it("reports a commit restore's count and a failure's text", async () => {
    const { shell, report, refresh, run } = mount()
    await run((r) => r.getCommitFiles('cccc3333dddd', [{ path: 'Content/Maps/C.umap', revision_number: 4, file_size: 1 }]))
    expect(report).toHaveBeenLastCalledWith({ type: 'success', text: '3 file(s) restored from commit cccc3333' })
    shell.fail('download_file_revision', { error: 'Disk full' })
    refresh.mockClear()
    await run((r) => r.restoreRevision('Content/Maps/C.umap', 4))
    expect(report).toHaveBeenLastCalledWith({ type: 'error', text: 'Disk full' })
    expect(refresh).not.toHaveBeenCalled()
  })
})
