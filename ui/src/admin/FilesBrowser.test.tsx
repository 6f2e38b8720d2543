import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { FilesBrowser } from './FilesBrowser'
import { build_project_tree, tick_folder, tick_state, tree_rows } from './project_tree'
import type { ObliterateProgress, RepoFile } from './records'

const file = (path: string, extra: Partial<RepoFile> = {}): RepoFile => ({ path, file_size: 2048, is_deleted: false, current_revision: 3, ...extra })

const FILES: RepoFile[] = [
  file('readme.txt'),
  file('Content/Maps/Main.umap'),
  file('Content/Maps/Alt.umap'),
  file('Content/Hero.uasset'),
  file('Config/Game.ini'),
]
const DELETED = file('Content/Old.uasset', { is_deleted: true, file_size: 0, current_revision: null })

function mount(files: RepoFile[] = FILES) {
  const shell = installFakeShell().handle('admin_list_repository_files', (args) =>
    JSON.stringify(args.includeDeleted === true ? [...files, DELETED] : files),
  )
  const view = render(<FilesBrowser projectId={7} />)
  const tick = (label: string) => fireEvent.click(screen.getByLabelText(`Select ${label}`))
  const open = (path: string) => fireEvent.click(screen.getByRole('treeitem', { name: path }))
  const obliterateButton = () => screen.getByRole('button', { name: /^Obliterate \(/ }) as HTMLButtonElement
  return { shell, view, tick, open, obliterateButton }
}

describe('the project tree', () => {
  it('lists folders before files at every level, each sorted by name, and counts the files below a folder', () => {
    const root = build_project_tree(FILES)
    const rows = tree_rows(root, new Set(['Content', 'Content/Maps']))
    expect(rows.map((r) => `${'  '.repeat(r.depth)}${r.folder?.name ?? r.file?.path ?? ''}`)).toEqual([
      'Config',
      'Content',
      '  Maps',
      '    Content/Maps/Alt.umap',
      '    Content/Maps/Main.umap',
      '  Content/Hero.uasset',
      'readme.txt',
    ])
    expect(root.folders[1]?.below).toEqual(['Content/Hero.uasset', 'Content/Maps/Alt.umap', 'Content/Maps/Main.umap'])
    expect(tree_rows(root, new Set()).map((r) => r.folder?.name ?? r.file?.path)).toEqual(['Config', 'Content', 'readme.txt'])
  })

  it('ticks a folder whole, then mixed, then whole again', () => {
    const below = build_project_tree(FILES).folders[1]?.below ?? []
    let selected = tick_folder(new Set(), below)
    expect(tick_state(below, selected)).toBe('all')
    selected.delete('Content/Maps/Alt.umap')
    expect(tick_state(below, selected)).toBe('some')
    selected = tick_folder(selected, below)
    expect(tick_state(below, selected)).toBe('all')
    expect(tick_state(below, tick_folder(selected, below))).toBe('none')
    expect(tick_state([], new Set(['x']))).toBe('none')
  })
})

describe('FilesBrowser', () => {
  it('shows a folder ticked by hand as mixed, and the header tick as all of the tree', async () => {
    const { tick, open } = mount()
    await screen.findByRole('treeitem', { name: 'Content' })
    expect(screen.getByText('5 file(s)')).toBeTruthy()
    tick('Content')
    open('Content')
    tick('Content/Hero.uasset')
    const folderBox = screen.getByLabelText('Select Content') as HTMLInputElement
    expect(folderBox.indeterminate).toBe(true)
    expect(folderBox.checked).toBe(false)
    expect(screen.getByRole('button', { name: 'Obliterate (2)' })).toBeTruthy()
    const all = screen.getByLabelText('Select all') as HTMLInputElement
    expect(all.indeterminate).toBe(true)
    fireEvent.click(all)
    expect(all.checked).toBe(true)
    expect(screen.getByRole('button', { name: 'Obliterate (5)' })).toBeTruthy()
    fireEvent.click(all)
    expect(screen.getByRole('button', { name: 'Obliterate (0)' })).toHaveProperty('disabled', true)
  })

  it('shows no count while the list loads, nor after its load failed', async () => {
    const shell = installFakeShell()
    const reply = shell.hold('admin_list_repository_files')
    render(<FilesBrowser projectId={7} />)
    expect(screen.getByRole('status')).toBeTruthy()
    expect(screen.queryByText(/file\(s\)$/)).toBeNull()
    act(() => reply.reject({ error: 'boom', code: 'SERVER_ERROR' }))
    await screen.findByText(/boom/)
    expect(screen.queryByText(/file\(s\)$/)).toBeNull()
  })

  it('lists deleted files on request, marked, and a change of that switch empties the selection', async () => {
    const { shell, tick, open } = mount()
    await screen.findByRole('treeitem', { name: 'Content' })
    tick('readme.txt')
    fireEvent.click(screen.getByLabelText('Show deleted'))
    await waitFor(() => expect(shell.calls.at(-1)?.args).toEqual({ repoId: 7, includeDeleted: true }))
    await screen.findByRole('treeitem', { name: 'Content' })
    open('Content')
    const row = screen.getByRole('treeitem', { name: 'Content/Old.uasset' })
    expect(within(row).getByText('deleted')).toBeTruthy()
    expect(within(row).getByLabelText('deleted file').getAttribute('class')).toContain('text-danger')
    expect(row.textContent).toContain('#0')
    expect(screen.getByRole('button', { name: 'Obliterate (0)' })).toBeTruthy()
  })

  it('filters by any part of the path, whatever the case, and says what it left out', async () => {
    const { view } = mount()
    await screen.findByRole('treeitem', { name: 'Content' })
    const filter = screen.getByPlaceholderText('Filter paths...')
    fireEvent.change(filter, { target: { value: 'MAPS' } })
    expect(screen.getByText('2 file(s) (filtered from 5)')).toBeTruthy()
    expect(screen.queryByRole('treeitem', { name: 'Config' })).toBeNull()
    fireEvent.change(filter, { target: { value: 'nothing' } })
    expect(screen.getByText('No files match the filter')).toBeTruthy()
    view.unmount()
    mount([])
    expect(await screen.findByText('No files in this repository')).toBeTruthy()
  })

  it('counts in the question the selected files that the filter hides, and obliterates them too', async () => {
    const { shell, tick, obliterateButton } = mount()
    await screen.findByRole('treeitem', { name: 'Content' })
    tick('Config')
    tick('readme.txt')
    tick('Content')
    fireEvent.change(screen.getByPlaceholderText('Filter paths...'), { target: { value: 'maps' } })
    expect(obliterateButton().textContent).toContain('Obliterate (5)')
    fireEvent.click(obliterateButton())
    const ask = screen.getByRole('dialog', { name: 'Obliterate Files' })
    expect(ask.textContent).toContain('Permanently delete 5 file(s) with ALL their revisions, chunks, and locks? This action cannot be undone.')
    expect(ask.textContent).toContain('3 of the 5 selected file(s) are hidden by the filter "maps" and will be obliterated too.')
    fireEvent.click(within(ask).getByRole('button', { name: 'Cancel' }))

    fireEvent.change(screen.getByPlaceholderText('Filter paths...'), { target: { value: '' } })
    fireEvent.click(obliterateButton())
    expect(screen.getByRole('dialog', { name: 'Obliterate Files' }).textContent).not.toContain('hidden')

    shell.reply('admin_obliterate_files', JSON.stringify({ files_deleted: 5, revisions_deleted: 9, chunks_deleted: 4 }))
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Obliterate' }))
    await screen.findByText('Obliterated 5 file(s), 9 revision(s), 4 chunk(s)')
    const sent = shell.calls.find((c) => c.name === 'admin_obliterate_files')?.args as { paths: string[] }
    expect([...sent.paths].sort()).toEqual(FILES.map((f) => f.path).sort())
  })

  it('follows the batches on the progress bar until the reply, then reloads', async () => {
    const { shell, tick, obliterateButton } = mount()
    await screen.findByRole('treeitem', { name: 'Content' })
    let answer: (json: string) => void = () => undefined
    shell.handle('admin_obliterate_files', () => new Promise<string>((resolve) => (answer = resolve)))
    tick('Content')
    fireEvent.click(obliterateButton())
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Obliterate' }))
    const box = await screen.findByRole('status', { name: 'Obliteration progress' })
    expect(box.textContent).toContain('Obliterating 3 file(s)...')
    expect(within(box).getByRole('progressbar').getAttribute('aria-valuenow')).toBe('0')
    expect(within(screen.getByRole('dialog')).getByRole('button', { name: 'Obliterating...' })).toBeTruthy()

    const step = (batch: number, processed: number, deleted: number): ObliterateProgress => ({
      batch,
      total_batches: 3,
      files_processed: processed,
      total_files: 1200,
      files_deleted: deleted,
      revisions_deleted: deleted * 2,
    })
    for (const [p, text, percent] of [
      [step(1, 0, 0), 'Obliterating batch 1/3...', '0'],
      [step(2, 500, 500), 'Obliterating batch 2/3...', '42'],
      [step(3, 1000, 1000), 'Obliterating batch 3/3...', '83'],
      [step(3, 1200, 1200), 'Obliterating batch 3/3...', '100'],
    ] as const) {
      act(() => shell.emit('obliterate-progress', p))
      expect(box.textContent).toContain(text)
      expect(within(box).getByRole('progressbar').getAttribute('aria-valuenow')).toBe(percent)
      expect(box.textContent).toContain(`${String(p.files_processed)} / 1200 files (${percent}%)`)
    }
    expect(box.textContent).toContain('1200 files, 2400 revisions deleted')

    await act(async () => answer(JSON.stringify({ files_deleted: 1200, revisions_deleted: 2400, chunks_deleted: 7 })))
    await screen.findByText('Obliterated 1200 file(s), 2400 revision(s), 7 chunk(s)')
    expect(screen.queryByRole('status', { name: 'Obliteration progress' })).toBeNull()
    expect(screen.queryByRole('dialog')).toBeNull()
    await waitFor(() => expect(shell.names().filter((n) => n === 'admin_list_repository_files')).toHaveLength(2))
  })

  it('keeps the question open and the selection when obliteration fails, and ignores progress after it', async () => {
    const { shell, tick, obliterateButton, view } = mount()
    await screen.findByRole('treeitem', { name: 'Content' })
    shell.fail('admin_obliterate_files', { code: 'SERVER_ERROR', error: 'batch 2 refused' })
    tick('readme.txt')
    fireEvent.click(obliterateButton())
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Obliterate' }))
    expect((await screen.findByRole('alert')).textContent).toBe('batch 2 refused')
    expect(screen.getByRole('dialog', { name: 'Obliterate Files' })).toBeTruthy()
    expect(obliterateButton().textContent).toContain('(1)')
    act(() => shell.emit('obliterate-progress', { batch: 1, total_batches: 1, files_processed: 0, total_files: 1, files_deleted: 0, revisions_deleted: 0 }))
    expect(screen.queryByRole('status', { name: 'Obliteration progress' })).toBeNull()
    expect(shell.subscriberCount('obliterate-progress')).toBe(1)
    view.unmount()
    expect(shell.subscriberCount('obliterate-progress')).toBe(0)
  })
})
