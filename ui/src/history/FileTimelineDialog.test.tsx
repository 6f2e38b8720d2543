import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { release } from '../test/per_target'
import type { HistoryEntry } from '../workspace/types'
import { FileTimelineDialog } from './FileTimelineDialog'

const commit = (hash: string, rev: number, path = 'Source/A.cpp', message = `change ${String(rev)}`): HistoryEntry => ({
  commit_hash: hash,
  message,
  author: 'ann',
  created_at: `2026-03-0${String(rev)}T10:00:00Z`,
  files: [
    { path, revision_number: rev, file_size: 10 },
    { path: 'Other.txt', revision_number: 9, file_size: 1 },
  ],
})

const text = (t: string) => JSON.stringify({ text: t, size: t.length, is_binary: false, too_large: false })
const BINARY = JSON.stringify({ text: null, size: 99, is_binary: true, too_large: false })
const LARGE = JSON.stringify({ text: null, size: 9e9, is_binary: false, too_large: true })

function mount(path: string, history: HistoryEntry[], contents: Record<number, string | (() => Promise<string>)>, initialRevision: number | null = null) {
  const shell = installFakeShell()
    .reply('get_file_history', JSON.stringify(history))
    .handle('get_revision_content', (args) => {
      const c = contents[args.revision as number]
      if (c === undefined) throw new Error(`no revision ${String(args.revision)}`)
      return typeof c === 'function' ? c() : c
    })
  const onClose = vi.fn()
  render(<FileTimelineDialog repoId={3} workspaceId="w3" path={path} initialRevision={initialRevision} onClose={onClose} />)
  return { shell, onClose }
}

const rows = () => [...screen.getByTestId('diff-area').querySelectorAll('tr')].map((tr) => tr.dataset.kind)

describe('FileTimelineDialog', () => {
  it('opens on the highest revision against its predecessor, and diffs two revisions both ways', async () => {
    const { shell } = mount('Source/A.cpp', [commit('c1', 1), commit('c3', 3), commit('c2', 2)], {
      1: text('int a;'),
      2: text('int a;\nint b;'),
      3: text('int a;\nint c;'),
    })
    await waitFor(() => expect(rows()).toEqual(['ctx', 'del', 'add']))
    const list = screen.getByRole('list', { name: 'Revisions' })
    expect(within(list).getAllByRole('button').map((b) => b.textContent?.slice(0, 2))).toEqual(['r3', 'r2', 'r1'])
    expect(screen.getByText('+1')).toBeTruthy()
    expect(screen.getByText('−1')).toBeTruthy()
    expect(screen.getAllByTestId('change-map')).toHaveLength(1)

    // Backwards: base r3, target r1.
    fireEvent.change(screen.getByLabelText('Base revision'), { target: { value: '3' } })
    await waitFor(() => expect(rows()).toEqual(['ctx', 'ctx']))
    fireEvent.change(screen.getByLabelText('Target revision'), { target: { value: '1' } })
    await waitFor(() => expect(rows()).toEqual(['ctx', 'del']))
    // Side by side pairs the deletion with the addition.
    fireEvent.change(screen.getByLabelText('Target revision'), { target: { value: '2' } })
    await waitFor(() => expect(rows()).toEqual(['ctx', 'del', 'add']))
    fireEvent.click(screen.getByRole('button', { name: 'Side by side' }))
    expect(rows()).toEqual(['ctx', 'mix'])
    // Each revision was fetched once.
    expect(shell.calls.filter((c) => c.name === 'get_revision_content').map((c) => (c.args as { revision: number }).revision).sort()).toEqual([2, 3, 1].sort())
  })

  it('revision 1 is all additions from the initial state; identical revisions show no map', async () => {
    mount('Source/A.cpp', [commit('c1', 1), commit('c2', 2)], { 1: text('x\ny'), 2: text('x\ny') }, null)
    await waitFor(() => expect(rows()).toEqual(['ctx', 'ctx']))
    expect(screen.queryByTestId('change-map')).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: /^r1/ }))
    await waitFor(() => expect(rows()).toEqual(['add', 'add']))
    const first = screen.getByTestId('diff-area').querySelector('tr')
    expect([...(first?.querySelectorAll('td') ?? [])].map((td) => td.textContent).slice(0, 3)).toEqual(['', '1', '+'])
  })

  it("diffs a revision against the file's own previous one, never a number the file does not have", async () => {
    // Revision numbers count across the repository: this file has r2 and r6 only.
    const { shell } = mount('Source/A.cpp', [commit('c6', 6), commit('c2', 2)], { 6: text('a\nc'), 2: text('a\nb') })
    await waitFor(() => expect(rows()).toEqual(['ctx', 'del', 'add']))
    expect((screen.getByLabelText('Base revision') as HTMLSelectElement).value).toBe('2')
    // The lowest entry of a complete history starts from the empty initial state.
    fireEvent.click(screen.getByRole('button', { name: /^r2/ }))
    await waitFor(() => expect(rows()).toEqual(['add', 'add']))
    expect((screen.getByLabelText('Base revision') as HTMLSelectElement).value).toBe('0')
    expect(screen.queryByText(/Revision not found|no revision/)).toBeNull()
    const asked = shell.calls.filter((c) => c.name === 'get_revision_content').map((c) => (c.args as { revision: number }).revision)
    expect([...new Set(asked)].sort()).toEqual([2, 6])
  })

  it('names no base below the lowest entry of a cut history, nor for a revision outside the loaded window', async () => {
    // 50 commits: the server may hold older ones.
    const full = Array.from({ length: 50 }, (_, k) => commit(`c${String(k)}`, 200 - 3 * k))
    const contents = Object.fromEntries(full.map((h) => [h.files[0]?.revision_number ?? 0, text(h.commit_hash)]))
    const { shell } = mount('Source/A.cpp', full, contents)
    await waitFor(() => expect(rows()).toEqual(['del', 'add']))
    expect((screen.getByLabelText('Base revision') as HTMLSelectElement).value).toBe('197')
    fireEvent.click(screen.getByRole('button', { name: /^r53/ }))
    expect(await screen.findByText('The revision before r53 is older than the loaded history - pick a base revision above.')).toBeTruthy()
    expect((screen.getByLabelText('Base revision') as HTMLSelectElement).value).toBe('')
    const asked = shell.calls.filter((c) => c.name === 'get_revision_content').map((c) => (c.args as { revision: number }).revision)
    expect(asked.every((r) => r in contents)).toBe(true)
    // A base the user picks is compared as usual.
    fireEvent.change(screen.getByLabelText('Base revision'), { target: { value: '56' } })
    await waitFor(() => expect(rows()).toEqual(['del', 'add']))
    cleanup()

    const { shell: again } = mount('Source/A.cpp', [commit('c9', 9)], { 9: text('new'), 3: text('old') }, 3)
    expect(await screen.findByText('The revision before r3 is older than the loaded history - pick a base revision above.')).toBeTruthy()
    expect(screen.getByText('(outside loaded history window)')).toBeTruthy()
    expect(screen.getByRole('button', { current: true }).textContent).toContain('r3')
    expect(again.calls.filter((c) => c.name === 'get_revision_content')).toEqual([])
  })

  it("a slow revision can be left: Cancel asks its tab's preview to stop and the failure is shown", async () => {
    let finish: () => void = () => undefined
    const { shell } = mount('a.txt', [commit('c1', 1, 'a.txt')], {
      1: () => new Promise<string>((_resolve, reject) => (finish = () => reject(JSON.stringify({ code: 'CANCELLED', error: 'Operation cancelled: Download cancelled' })))),
    })
    shell.reply('cancel_download', 'null')
    await screen.findByText('Loading diff...')
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))
    // Its tab's preview only: the tab's sync and another tab's run on.
    await waitFor(() => expect(shell.calls.filter((c) => c.name === 'cancel_download').map((c) => c.args)).toEqual([{ workspaceId: 'w3', operation: 'preview' }]))
    finish()
    expect(await screen.findByText('Operation cancelled: Download cancelled')).toBeTruthy()
  })

  it('closes on Escape', async () => {
    const { onClose } = mount('a.txt', [commit('c1', 1, 'a.txt')], { 1: text('a') })
    await waitFor(() => expect(rows()).toEqual(['add']))
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' })
    expect(onClose).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['the target binary', { 2: BINARY, 1: text('a') }, 'Binary file - no inline text diff.'],
    ['the base binary', { 2: text('a'), 1: BINARY }, 'Binary file - no inline text diff.'],
    ['too large wins over binary', { 2: BINARY, 1: LARGE }, 'File too large for an inline diff.'],
    ['more than 4,000,000 cells', { 2: text('x\n'.repeat(2000).slice(0, -1)), 1: text('y\n'.repeat(2001).slice(0, -1)) }, 'File too large for an inline diff.'],
    ['two empty texts', { 2: text(''), 1: text('') }, 'No textual changes.'],
  ])('%s', async (_name, contents, message) => {
    mount('Data/f.txt', [commit('c2', 2, 'Data/f.txt'), commit('c1', 1, 'Data/f.txt')], contents)
    expect(await screen.findByText(message)).toBeTruthy()
    expect(screen.queryByText(/Open diff in Unreal/)).toBeNull()
  })

  it('offers the engine diff for an upper-case .UASSET, not without a base', async () => {
    const { shell } = mount('Content/Hero.UASSET', [commit('c2', 2, 'Content/Hero.UASSET'), commit('c1', 1, 'Content/Hero.UASSET')], {
      1: BINARY,
      2: BINARY,
    })
    shell.fail('diff_uasset_in_unreal', { error: 'Engine path not set' })
    const open = await screen.findByRole('button', { name: 'Open diff in Unreal (r1 → r2)' })
    fireEvent.click(open)
    expect(await screen.findByText('Engine path not set')).toBeTruthy()
    expect(shell.calls.find((c) => c.name === 'diff_uasset_in_unreal')?.args).toEqual({ path: 'Content/Hero.UASSET', fromRevision: 1, toRevision: 2, workspaceId: 'w3' })
    fireEvent.click(screen.getByRole('button', { name: /^r1/ }))
    expect(await screen.findByText('Pick a base revision above - r1 has no predecessor.')).toBeTruthy()
    expect(screen.queryByRole('button', { name: /Open diff in Unreal/ })).toBeNull()
  })

  it("offers no engine diff, and no base to pick, for an asset's only revision", async () => {
    const path = 'Content/Hero.uasset'
    mount(path, [commit('c4', 4, path)], { 4: BINARY })
    expect(await screen.findByText('r4 is the only revision of this file: there is no other to compare it with.')).toBeTruthy()
    expect(screen.queryByRole('button', { name: /Open diff in Unreal/ })).toBeNull()
    expect(screen.queryByText(/Pick a base revision/)).toBeNull()
  })

  it("an engine diff's failure belongs to its two revisions: it goes with another choice, and one that answers after is not shown", async () => {
    const path = 'Content/Hero.uasset'
    const { shell } = mount(path, [commit('c3', 3, path), commit('c2', 2, path), commit('c1', 1, path)], { 1: BINARY, 2: BINARY, 3: BINARY })
    shell.fail('diff_uasset_in_unreal', { error: 'Engine path not set' })
    fireEvent.click(await screen.findByRole('button', { name: 'Open diff in Unreal (r2 → r3)' }))
    await screen.findByText('Engine path not set')
    fireEvent.click(screen.getByRole('button', { name: /^r2/ }))
    await screen.findByRole('button', { name: 'Open diff in Unreal (r1 → r2)' })
    expect(screen.queryByText('Engine path not set')).toBeNull()

    const gate = shell.hold('diff_uasset_in_unreal')
    fireEvent.click(screen.getByRole('button', { name: 'Open diff in Unreal (r1 → r2)' }))
    fireEvent.click(screen.getByRole('button', { name: /^r3/ }))
    await screen.findByRole('button', { name: 'Open diff in Unreal (r2 → r3)' })
    await release(() => gate.reject({ error: 'Editor crashed' }))
    expect(screen.queryByText('Editor crashed')).toBeNull()
  })

  it('shows only the newest choice when an older reply arrives last', async () => {
    let release: (json: string) => void = () => undefined
    const slow = () => new Promise<string>((resolve) => (release = resolve))
    mount('a.txt', [commit('c3', 3, 'a.txt'), commit('c2', 2, 'a.txt'), commit('c1', 1, 'a.txt')], {
      3: slow,
      2: text('two'),
      1: text('one'),
    })
    // r3 is waiting for its content; the user picks r2 meanwhile.
    await waitFor(() => expect(screen.getByText('Loading diff...')).toBeTruthy())
    fireEvent.click(screen.getByRole('button', { name: /^r2/ }))
    await waitFor(() => expect(rows()).toEqual(['del', 'add']))
    const shown = screen.getByTestId('diff-area').textContent
    release(text('three'))
    await new Promise((r) => setTimeout(r, 20))
    expect(screen.getByTestId('diff-area').textContent).toBe(shown)
    expect(shown).toContain('two')
    expect(shown).not.toContain('three')
  })

  it('shows markup in a file as text, coloured or not', async () => {
    const evil = '<script>alert(1)</script>\n<img src=x onerror="alert(2)">'
    for (const path of ['page.html', 'notes.txt', 'Source/x.cpp']) {
      const { onClose } = mount(path, [commit('c1', 1, path)], { 1: text(evil) })
      await waitFor(() => expect(rows()).toEqual(['add', 'add']))
      const area = screen.getByTestId('diff-area')
      expect(area.querySelector('script, img')).toBeNull()
      expect(area.textContent).toContain('<script>alert(1)</script>')
      expect(area.textContent).toContain('<img src=x onerror="alert(2)">')
      // A click beside the dialog closes it; one inside does not.
      fireEvent.click(area)
      expect(onClose).not.toHaveBeenCalled()
      fireEvent.click(screen.getByTestId('modal-layer'))
      expect(onClose).toHaveBeenCalled()
      cleanup()
    }
  })

  it('shows a failed history load alone', async () => {
    installFakeShell().fail('get_file_history', { error: 'Server unreachable' })
    render(<FileTimelineDialog repoId={3} workspaceId="w3" path="a.txt" onClose={() => undefined} />)
    expect(await screen.findByText('Server unreachable')).toBeTruthy()
    expect(screen.queryByRole('list', { name: 'Revisions' })).toBeNull()
  })
})
