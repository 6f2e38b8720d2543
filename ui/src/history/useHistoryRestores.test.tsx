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

// Rows as the page holds them while they say nothing of check-outs or
// edits: the first quick listing, and the rows of a failed server list.
// A.umap and B.umap are in truth checked out and edited in the workspace.
const FILES = [
  file('Content/Maps/A.umap', { status: 'local', sync_status: 'pending' }),
  file('Content/Maps/B.umap'),
  file('Content/Maps/C.umap'),
  file('Config/Game.ini'),
]
const AT_RISK = ['Content/Maps/A.umap', 'Content/Maps/B.umap']
// What the workspace's question carries for each file at risk, and the yes that sends it back.
const stamped = (paths: string[]) => paths.map((path) => ({ path, stamp: `stamp of ${path}` }))
const agreed = (paths: string[]) => ({ overwrite: paths, overwriteStamps: stamped(paths) })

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
    // The workspace's own answer: only the files it names are at risk.
    .handle('restore_paths_at_risk', (a) => {
      const named = a.mode === 'snapshot' ? AT_RISK : (a.files as Array<{ path: string }>).map((f) => f.path)
      const paths = named.filter((p) => AT_RISK.includes(p))
      return JSON.stringify({ paths, stamps: stamped(paths) })
    })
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
  return { shell, report, refresh, run, ops }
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
    const restored = shell.hold('download_commit_files')
    fireEvent.click(within(dialog).getByRole('button', { name: 'Get all' }))
    await waitFor(() => expect(args(shell, 'download_commit_files')).toHaveLength(1))
    // No tooltip while the restore runs: it would stay over the progress it shows.
    expect(within(dialog).getByRole('button', { name: 'Get all' }).hasAttribute('title')).toBe(false)
    await act(async () => restored.resolve('1'))
    expect(args(shell, 'download_commit_files')[0]).toEqual({
      commitHash: 'aaaa1111bbbb2222',
      files: [{ path: 'Content/Maps/C.umap', revision: 4 }],
      mode: 'commit',
      workspaceId: 'w1',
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

  it('toggles an entry with Enter or Space on its header, but not on its "Get all"', async () => {
    mount()
    fireEvent.click(screen.getByText('all'))
    const dialog = await screen.findByRole('dialog', { name: 'History' })
    await within(dialog).findByText('maps')
    const header = within(dialog).getAllByRole('button', { expanded: false })[0] as HTMLElement
    for (const key of ['Enter', ' ']) {
      fireEvent.keyDown(within(header).getByRole('button', { name: 'Get all' }), { key })
      expect(header.getAttribute('aria-expanded')).toBe('false')
    }
    fireEvent.keyDown(header, { key: 'Enter' })
    expect(header.getAttribute('aria-expanded')).toBe('true')
    fireEvent.keyDown(header, { key: ' ' })
    expect(header.getAttribute('aria-expanded')).toBe('false')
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

type Restores = ReturnType<typeof useHistoryRestores>

describe('restores', () => {
  it("a single-file restore shows its file with a Cancel that asks its tab's download to stop", async () => {
    const { shell, report, run } = mount()
    let finish: () => void = () => undefined
    shell.handle(
      'download_file_revision',
      () => new Promise<string>((_resolve, reject) => (finish = () => reject(JSON.stringify({ code: 'CANCELLED', error: 'Operation cancelled: Download cancelled' })))),
    )
    const done = run((r) => r.restoreRevision('Content/Maps/C.umap', 4))
    const dialog = await screen.findByRole('dialog', { name: 'Restoring File...' })
    expect(dialog.textContent).toContain('r4 of C.umap')
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }))
    // The restore only: the tab's sync and another tab's run on.
    await waitFor(() => expect(args(shell, 'cancel_download')).toEqual([{ workspaceId: 'w1', operation: 'restore' }]))
    await act(async () => {
      finish()
      await done
    })
    expect(screen.queryByRole('dialog', { name: 'Restoring File...' })).toBeNull()
    expect(report).toHaveBeenCalledWith({ type: 'error', text: 'Operation cancelled: Download cancelled' })
  })

  it('restores a file that is neither checked out nor modified without a question', async () => {
    const { shell, report, refresh, run } = mount()
    await run((r) => r.restoreRevision('Content/Maps/C.umap', 4))
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(args(shell, 'restore_paths_at_risk')).toEqual([{ commitHash: '', files: [{ path: 'Content/Maps/C.umap', revision: 4 }], mode: 'commit', workspaceId: 'w1' }])
    expect(args(shell, 'download_file_revision')).toEqual([{ path: 'Content/Maps/C.umap', revision: 4, saveTo: '/work/game/Content/Maps/C.umap', workspaceId: 'w1' }])
    expect(report).toHaveBeenCalledWith({ type: 'success', text: 'r4 of C.umap restored' })
    expect(refresh).toHaveBeenCalled()
  })

  it("a Get pressed in a file's history says in the dialog what it restored, or why not", async () => {
    const { shell } = mount()
    fireEvent.click(screen.getByRole('button', { name: 'file' }))
    const history = await screen.findByRole('dialog', { name: 'History' })
    fireEvent.click(await within(history).findByText('maps'))
    fireEvent.click(await within(history).findByRole('button', { name: 'Get r4 of Content/Maps/C.umap' }))
    expect((await within(history).findByRole('status')).textContent).toBe('r4 of C.umap restored')
    shell.fail('download_file_revision', JSON.stringify({ code: 'FILE_ERROR', error: 'disk full' }))
    fireEvent.click(within(history).getByRole('button', { name: 'Get r4 of Content/Maps/C.umap' }))
    await waitFor(() => expect(within(history).getByRole('alert').textContent).toContain('disk full'))
  })

  it('when "Restoring File..." over the history closes, the keys go back into the history, to the Get pressed', async () => {
    const { shell } = mount()
    let finish = () => {}
    shell.handle('download_file_revision', () => new Promise<string>((resolve) => (finish = () => resolve('null'))))
    fireEvent.click(screen.getByRole('button', { name: 'file' }))
    const history = await screen.findByRole('dialog', { name: 'History' })
    fireEvent.click(await within(history).findByText('maps'))
    const get = await within(history).findByRole('button', { name: 'Get r4 of Content/Maps/C.umap' })
    act(() => get.focus())
    fireEvent.click(get)
    const restoring = await screen.findByRole('dialog', { name: 'Restoring File...' })
    expect(document.activeElement).toBe(restoring)
    await act(async () => finish())
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Restoring File...' })).toBeNull())
    await waitFor(() => expect(document.activeElement).toBe(get))
  })

  // The rows say nothing is at risk; the workspace says otherwise, and wins.
  const CASES: Array<[string, (r: Restores) => Promise<void>, unknown, string[], string]> = [
    [
      'a revision over a checked-out file',
      (r) => r.restoreRevision('Content/Maps/A.umap', 2),
      { commitHash: '', files: [{ path: 'Content/Maps/A.umap', revision: 2 }], mode: 'commit' },
      ['Content/Maps/A.umap'],
      'download_file_revision',
    ],
    [
      "a commit's files, naming only those at risk",
      (r) =>
        r.getCommitFiles('aaaa1111', [
          { path: 'Content/Maps/B.umap', revision_number: 3, file_size: 1 },
          { path: 'Content/Maps/C.umap', revision_number: 4, file_size: 1 },
        ]),
      {
        commitHash: 'aaaa1111',
        files: [
          { path: 'Content/Maps/B.umap', revision: 3 },
          { path: 'Content/Maps/C.umap', revision: 4 },
        ],
        mode: 'commit',
      },
      ['Content/Maps/B.umap'],
      'download_commit_files',
    ],
    ['the full project', (r) => r.getSnapshot('aaaa1111'), { commitHash: 'aaaa1111', files: [], mode: 'snapshot' }, AT_RISK, 'download_commit_files'],
  ]

  it.each(CASES)('asks the workspace before restoring %s: a no writes nothing, a yes passes the consent', async (_name, restore, asked, named, command) => {
    const { shell, report, run } = mount()
    const no = run(restore)
    const question = await screen.findByRole('dialog', { name: 'Overwrite local changes?' })
    expect(args(shell, 'restore_paths_at_risk')).toEqual([{ ...(asked as object), workspaceId: 'w1' }])
    expect(within(within(question).getByRole('list')).getAllByRole('listitem').map((li) => li.textContent)).toEqual(named)
    fireEvent.click(within(question).getByRole('button', { name: 'Cancel' }))
    await no
    expect(shell.names().filter((n) => n.startsWith('download_'))).toEqual([])
    expect(report).not.toHaveBeenCalled()

    const yes = run(restore)
    fireEvent.click(await screen.findByRole('button', { name: 'Restore anyway' }))
    await yes
    expect(args(shell, command)).toEqual([expect.objectContaining(agreed(named))])
    expect(report).toHaveBeenCalledWith(expect.objectContaining({ type: 'success' }))
  })

  it('reports a failed check or a refused restore, and a press while asking starts nothing', async () => {
    const { shell, report, run } = mount()
    const first = run((r) => r.restoreRevision('Content/Maps/A.umap', 2))
    await screen.findByRole('dialog', { name: 'Overwrite local changes?' })
    await run((r) => r.getSnapshot('aaaa1111'))
    expect(args(shell, 'restore_paths_at_risk')).toHaveLength(1)
    // A file checked out after the question is refused by the restore itself.
    shell.fail('download_file_revision', { code: 'FILE_ERROR', error: 'File error: Not restored: 1 file checked out or modified here would be overwritten: x' })
    fireEvent.click(screen.getByRole('button', { name: 'Restore anyway' }))
    await first
    expect(report).toHaveBeenLastCalledWith({ type: 'error', text: 'File error: Not restored: 1 file checked out or modified here would be overwritten: x' })

    shell.fail('restore_paths_at_risk', { error: 'No repository open' })
    await run((r) => r.getCommitFiles('cccc3333', [{ path: 'Content/Maps/C.umap', revision_number: 4, file_size: 1 }]))
    expect(report).toHaveBeenLastCalledWith({ type: 'error', text: 'No repository open' })
    expect(args(shell, 'download_commit_files')).toEqual([])
  })

  it('a second press that lands before the restore is drawn busy starts nothing', async () => {
    const { shell, ops } = mount()
    const held = shell.hold('download_file_revision')
    const restores = ops.current as Restores
    await act(async () => {
      void restores.restoreRevision('Content/Maps/C.umap', 4)
      await vi.waitFor(() => expect(args(shell, 'download_file_revision')).toHaveLength(1))
      // The same handler as the press before: nothing was drawn in between.
      void restores.restoreRevision('Content/Maps/C.umap', 4)
      void restores.getSnapshot('aaaa1111')
      await new Promise((r) => setTimeout(r, 20))
    })
    expect(args(shell, 'restore_paths_at_risk')).toHaveLength(1)
    expect(screen.getByTestId('busy').textContent).toBe('true')
    await act(async () => held.resolve('null'))
    await waitFor(() => expect(screen.getByTestId('busy').textContent).toBe('false'))
  })

  it('restores the full project after a yes, with an empty file list and its progress', async () => {
    const { shell, report, run } = mount()
    let finish: (n: string) => void = () => undefined
    shell.handle('download_commit_files', () => new Promise<string>((r) => (finish = r)))
    const done = run((r) => r.getSnapshot('aaaa1111bbbb2222'))
    fireEvent.click(await screen.findByRole('button', { name: 'Restore anyway' }))
    await waitFor(() =>
      expect(args(shell, 'download_commit_files')).toEqual([{ commitHash: 'aaaa1111bbbb2222', files: [], mode: 'snapshot', ...agreed(AT_RISK), workspaceId: 'w1' }]),
    )
    act(() => shell.emit('commit-download-progress', { current: 1, total: 4, path: 'Content/Maps/A.umap' }))
    const modal = screen.getByRole('dialog', { name: 'Restoring Files...' })
    expect(within(modal).getByText('File 1/4: A.umap')).toBeTruthy()
    expect(within(modal).getByText('1/4 files')).toBeTruthy()
    expect(within(modal).getByText('25%')).toBeTruthy()
    expect(screen.getByTestId('busy').textContent).toBe('true')
    fireEvent.click(within(modal).getByRole('button', { name: 'Cancel' }))
    expect(args(shell, 'cancel_download')).toEqual([{ workspaceId: 'w1', operation: 'restore' }])
    act(() => shell.emit('commit-download-progress', { done: true }))
    expect(screen.queryByRole('dialog', { name: 'Restoring Files...' })).toBeNull()
    finish('4')
    await done
    expect(report).toHaveBeenCalledWith({ type: 'success', text: '4 file(s) restored (full project at aaaa1111)' })
  })

  it('keeps the restores disabled while a commit restore runs, before its first progress and after its last', async () => {
    const { shell, run } = mount()
    let finish: (n: string) => void = () => undefined
    shell.handle('download_commit_files', () => new Promise<string>((r) => (finish = r)))
    const done = run((r) => r.getCommitFiles('cccc3333', [{ path: 'Content/Maps/C.umap', revision_number: 4, file_size: 1 }]))
    await waitFor(() => expect(args(shell, 'download_commit_files')).toHaveLength(1))
    const busy = () => screen.getByTestId('busy').textContent
    expect(busy()).toBe('true')
    act(() => shell.emit('commit-download-progress', { current: 1, total: 1, path: 'Content/Maps/C.umap' }))
    act(() => shell.emit('commit-download-progress', { done: true }))
    expect(busy()).toBe('true')
    finish('1')
    await done
    await waitFor(() => expect(busy()).toBe('false'))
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
