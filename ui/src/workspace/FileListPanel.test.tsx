import { act, fireEvent, render, screen, within } from '@testing-library/react'
import { useState } from 'react'
import { describe, expect, it, vi } from 'vitest'
import { FILE_ROW_HEIGHT, FileListPanel, OVERSCAN, type FileListPanelProps } from './FileListPanel'
import { toggle_set } from './pending_view'
import { CheckinDraft } from './checkin_draft'
import { TabStore } from './tab_store'
import type { FileEntry } from './types'
import { visible_range } from './useFixedRows'
import { file_entry_factory } from '../test/file_entry'

// Records the folders asked for the files below them (a folder sorts them when first asked).
const asked = vi.hoisted(() => ({ folders: [] as string[], trees: 0 }))
vi.mock('./file_tree', async (importOriginal) => {
  const real = await importOriginal<typeof import('./file_tree')>()
  return {
    ...real,
    build_file_tree: (files: readonly FileEntry[]) => {
      asked.trees++
      const root = real.build_file_tree(files)
      for (const folder of root.children) {
        Object.defineProperty(folder, 'descendantFilePaths', {
          get: () => {
            asked.folders.push(folder.fullPath)
            return Reflect.get(Object.getPrototypeOf(folder) as object, 'descendantFilePaths', folder) as string[]
          },
        })
      }
      return root
    },
  }
})

const entry = file_entry_factory({ file_size: 0 })

type ListProps = Omit<FileListPanelProps, 'expandedFolders' | 'onToggleFolder'>

/** The list with its opened folders held as the workspace screen holds them for a tab. */
function HeldFolders(props: ListProps) {
  const [open, setOpen] = useState<ReadonlySet<string>>(new Set())
  return <FileListPanel {...props} expandedFolders={open} onToggleFolder={(path) => setOpen((was) => toggle_set(was, path))} />
}

function panel(files: FileEntry[], over: Partial<ListProps> = {}) {
  const props: ListProps = {
    files,
    repoId: 1,
    workspace: 'Alpha',
    currentUsername: 'ann',
    isSyncingServer: false,
    isLoading: false,
    deletedPaths: new Set(),
    onRefresh: vi.fn(),
    onCheckout: vi.fn(() => Promise.resolve()),
    draft: new CheckinDraft(),
    onCheckin: vi.fn(() => Promise.resolve(true)),
    onRevert: vi.fn(() => Promise.resolve()),
    onUndoDelete: vi.fn(),
    onAddFiles: vi.fn(() => Promise.resolve()),
    onDeleteFiles: vi.fn(),
    onSyncFiles: vi.fn(() => Promise.resolve()),
    onShowFileHistory: vi.fn(),
    onSelectionChange: vi.fn(),
    ...over,
  }
  render(<HeldFolders {...props} />)
  return props
}

describe('FileListPanel', () => {
  it.each([
    [0, 400, 0, 32],
    [36 * 500, 400, 480, 532],
    [36 * 9990, 400, 9970, 10000],
  ])('windowing at scroll %d in %d px draws rows %d to %d', (top, height, start, end) => {
    expect(visible_range(10000, FILE_ROW_HEIGHT, OVERSCAN, top, height)).toEqual({ start, end })
  })

  it('draws only the rows in view plus the overscan while the list scrolls', () => {
    const files = Array.from({ length: 20000 }, (_, i) => entry(`f${String(i).padStart(5, '0')}.bin`))
    panel(files)
    const inView = Math.ceil(400 / FILE_ROW_HEIGHT) + 1
    // The rows beyond the end follow the first ones.
    expect(screen.getAllByTestId('file-row').length).toBe(inView - 1 + OVERSCAN)
    const scroller = screen.getByTestId('file-scroller')
    for (const index of [7000, 15000, 19990]) {
      scroller.scrollTop = index * FILE_ROW_HEIGHT
      fireEvent.scroll(scroller)
      const rows = screen.getAllByTestId('file-row')
      expect(rows.length).toBeLessThanOrEqual(inView + 2 * OVERSCAN)
      expect(rows.map((r) => r.getAttribute('data-path'))).toContain(`f${String(index).padStart(5, '0')}.bin`)
    }
  })

  it('lists the files below a folder only when a click on it needs them, and marks folders from the selection', () => {
    asked.folders = []
    panel(['A/x.bin', 'A/y.bin', 'B/z.bin', 'c.bin'].map((p) => entry(p)))
    const row = (name: string) =>
      screen.getAllByTestId('file-row').find((r) => r.getAttribute('data-path') === name || within(r).queryByText(name) !== null)
    fireEvent.click(row('c.bin') as HTMLElement)
    expect(asked.folders).toEqual([])
    expect(row('A')?.getAttribute('aria-selected')).toBe('false')
    fireEvent.click(row('A') as HTMLElement)
    expect(asked.folders).toEqual(['A'])
    expect(row('A')?.getAttribute('aria-selected')).toBe('true')
    expect(row('B')?.getAttribute('aria-selected')).toBe('false')
    // One of its two files selected: the count is marked, the row is not.
    const chevron = screen.getAllByRole('button', { name: 'Expand' })[0] as HTMLElement
    fireEvent.click(chevron)
    // The arrow says it; a native tooltip that changes with it would keep "Expand" under a still pointer.
    expect([chevron.getAttribute('aria-label'), chevron.getAttribute('aria-expanded'), chevron.hasAttribute('title')]).toEqual(['Collapse', 'true', false])
    fireEvent.click(row('A/x.bin') as HTMLElement)
    expect(row('A')?.getAttribute('aria-selected')).toBe('false')
    expect(within(row('A') as HTMLElement).getByText('(2)').className).toContain('text-accent')
    expect(within(row('B') as HTMLElement).getByText('(1)').className).not.toContain('text-accent')
  })

  it('keeps the selection through a filter change; folder marks, folder clicks and Shift ranges take only the files it keeps', () => {
    const props = panel(['A/x.txt', 'A/y.bin', 'B/z.txt', 'B/w.bin'].map((p) => entry(p)))
    const row = (name: string) =>
      screen.getAllByTestId('file-row').find((r) => r.getAttribute('data-path') === name || within(r).queryByText(name) !== null) as HTMLElement
    const selected = () => (props.onSelectionChange as ReturnType<typeof vi.fn>).mock.lastCall?.[0] as string[]
    fireEvent.click(row('A'))
    expect(selected()).toEqual(['A/x.txt', 'A/y.bin'])

    fireEvent.change(screen.getByLabelText('Search files'), { target: { value: 'TXT' } })
    expect(screen.getAllByTestId('file-row').map((r) => r.getAttribute('data-path') ?? r.textContent)).toEqual(['A(1)', 'A/x.txt', 'B(1)', 'B/z.txt'])
    expect(screen.getByRole('toolbar', { name: 'Selection' }).textContent).toContain('2 files selected')
    expect(row('A').getAttribute('aria-selected')).toBe('true')
    // Not exactly the folder's kept files: a click selects just them.
    fireEvent.click(row('A'))
    expect(selected()).toEqual(['A/x.txt'])
    fireEvent.click(row('B/z.txt'), { shiftKey: true })
    expect(selected()).toEqual(['A/x.txt', 'B/z.txt'])
    fireEvent.contextMenu(row('B'), { clientX: 5, clientY: 5 })
    expect(selected()).toEqual(['A/x.txt', 'B/z.txt'])
    fireEvent.keyDown(document, { key: 'Escape' })

    fireEvent.click(screen.getByRole('button', { name: 'Clear filters' }))
    expect(screen.getByTestId('file-count').textContent).toBe('4 files')
    expect([row('A').getAttribute('aria-selected'), row('B').getAttribute('aria-selected')]).toEqual(['false', 'false'])
    fireEvent.contextMenu(row('B'), { clientX: 5, clientY: 5 })
    expect(selected()).toEqual(['B/w.bin', 'B/z.txt'])
  })

  it('shows no search or chips for an empty list, only their place, and "Loading files..." while the first listing runs', () => {
    panel([], { isLoading: true })
    expect(screen.getByText('Loading files...')).toBeTruthy()
    expect(screen.queryByRole('textbox', { name: 'Search files' })).toBeNull()
    expect(screen.queryByRole('button', { name: 'Notifications' })).toBeNull()
    expect(screen.getByLabelText('Search files').closest('[aria-hidden="true"]')?.className).toContain('invisible')
    expect(screen.getByTestId('action-strip')).toBeTruthy()
  })

  it.each([
    { files: ['a'], search: '', count: '1 file' },
    { files: ['a', 'b'], search: '', count: '2 files' },
    { files: ['a'], search: 'a', count: '1 / 1 file' },
    { files: ['a', 'b'], search: 'b', count: '1 / 2 files' },
  ])('counts $files.length listed files with the search "$search" as "$count"', ({ files, search, count }) => {
    panel(files.map((p) => entry(p)))
    fireEvent.change(screen.getByLabelText('Search files'), { target: { value: search } })
    expect(screen.getByTestId('file-count').textContent).toBe(count)
  })

  it('the synced chip counts locked synced files that its filter leaves out; filtering expands every folder', () => {
    const files = [
      entry('A/s1'),
      entry('A/s2'),
      entry('B/s3'),
      entry('B/l1', { is_locked: true }),
      entry('l2', { is_locked: true, locked_by: 'bob', status: 'locked' }),
      entry('m', { sync_status: 'modified', file_size: 2048 }),
    ]
    panel(files)
    expect(screen.getAllByTestId('file-row').map((r) => r.textContent?.slice(0, 8))).toHaveLength(4)
    fireEvent.click(screen.getByRole('button', { name: '5 synced' }))
    expect(screen.getByTestId('file-count').textContent).toBe('3 / 6 files')
    expect(screen.getAllByTestId('file-row').map((r) => r.getAttribute('data-path') ?? r.textContent)).toEqual([
      'A(2)',
      'A/s1',
      'A/s2',
      'B(1)',
      'B/s3',
    ])
    expect(screen.getByRole('button', { name: '2 locked' })).toBeTruthy()
  })

  it('offers on the selection bar only the actions some selected file allows, and passes only those files', async () => {
    const files = [
      entry('mine', { is_locked: true, status: 'locked', file_size: 1536 }),
      entry('theirs', { is_locked: true, locked_by: 'bob', status: 'locked' }),
      entry('plain'),
    ]
    const props = panel(files)
    const rows = screen.getAllByTestId('file-row')
    const byPath = (p: string) => rows.find((r) => r.getAttribute('data-path') === p) as HTMLElement
    expect(byPath('mine').textContent).toContain('1.5 KB')
    expect(byPath('mine').textContent).toContain('ann')
    expect(byPath('plain').textContent).toContain('-')
    fireEvent.click(byPath('mine'))
    fireEvent.click(byPath('theirs'), { ctrlKey: true })
    const bar = screen.getByRole('toolbar', { name: 'Selection' })
    expect(bar.textContent).toContain('2 files selected')
    expect(within(bar).getAllByRole('button').map((b) => b.textContent)).toEqual(['History', 'Checkin', 'Revert', 'Delete'])
    fireEvent.click(within(bar).getByRole('button', { name: 'Delete' }))
    expect(props.onDeleteFiles).toHaveBeenCalledWith(['mine'])
    await vi.waitFor(() => expect(screen.queryByRole('toolbar', { name: 'Selection' })).toBeNull())
  })

  it('the bar\'s History opens the common folder of the tracked files ticked, or the one tracked file, and is not offered for untracked ones', () => {
    const files = [
      entry('Content/A/B/x.bin'),
      entry('Content/A/new.bin', { status: 'untracked', sync_status: 'local_only', version: 0 }),
      entry('Content/A/y.bin'),
      entry('Content/C/z.bin', { status: 'untracked', sync_status: 'local_only', version: 0 }),
    ]
    const props = panel(files)
    const row = (name: string) => screen.getAllByTestId('file-row').find((r) => within(r).queryByText(name) !== null) as HTMLElement
    const history = () => within(screen.getByRole('toolbar', { name: 'Selection' })).queryByRole('button', { name: 'History' })
    fireEvent.click(row('Content'))
    fireEvent.click(history() as HTMLElement)
    expect(props.onShowFileHistory).toHaveBeenLastCalledWith('Content/A', true)
    fireEvent.click(screen.getAllByRole('button', { name: 'Expand' })[0] as HTMLElement)
    fireEvent.click(row('C'))
    expect(history()).toBeNull()
    fireEvent.click(row('A'))
    fireEvent.click(row('C'), { ctrlKey: true })
    fireEvent.click(screen.getAllByRole('button', { name: 'Expand' })[0] as HTMLElement)
    fireEvent.click(row('B'), { ctrlKey: true })
    // Left with y.bin and the untracked files: the one tracked file's own history.
    fireEvent.click(history() as HTMLElement)
    expect(props.onShowFileHistory).toHaveBeenLastCalledWith('Content/A/y.bin', false)
  })

  it('a list loaded again with the same entries keeps its tree and the rows laid out while the panel was away', () => {
    const files = ['K/x.bin', 'K/y.bin', 'L/z.bin'].map((p) => entry(p))
    const open: ReadonlySet<string> = new Set(['K'])
    const props = { ...panel([]), expandedFolders: open, onToggleFolder: vi.fn() }
    // The list as the workspace screen holds it for its tab.
    const store = new TabStore()
    store.reset([{ id: 1, name: 'K', workspace_id: 'w' }])
    const held = () => store.tab('w')?.files ?? []
    const shown = () => screen.getAllByTestId('file-row').map((r) => r.getAttribute('data-path') ?? r.textContent)
    const visit = () => {
      const { unmount } = render(<FileListPanel {...props} files={held()} />)
      const rows = shown()
      unmount()
      return rows
    }
    const before = asked.trees
    store.update('w', { files })
    const first = visit()
    store.update('w', { files: files.map((f) => ({ ...f })) })
    expect(visit()).toEqual(first)
    expect(asked.trees - before).toBe(1)
    // A list that differs in one field is a new tree, and shows the change.
    store.update('w', { files: files.map((f) => (f.path === 'K/y.bin' ? { ...f, is_locked: true, locked_by: 'bob', status: 'locked' } : f)) })
    render(<FileListPanel {...props} files={held()} />)
    expect(asked.trees - before).toBe(2)
    expect(screen.getAllByTestId('file-row').find((r) => r.getAttribute('data-path') === 'K/y.bin')?.textContent).toContain('bob')
  })

  // The Checkin dialog of the selection, opened from the selection bar: its box, its Checkin button and itself.
  const openCheckin = () => {
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkin' }))
    const dialog = screen.getByRole('dialog', { name: 'Checkin Files' })
    return { field: within(dialog).getByLabelText('Commit message'), send: within(dialog).getByRole('button', { name: 'Checkin' }), dialog }
  }

  it('the check-in dialog keeps a cancelled message, and sends the selected files with the one typed', async () => {
    const props = panel([entry('mine', { is_locked: true, status: 'locked' }), entry('other')])
    fireEvent.click(screen.getAllByTestId('file-row').find((r) => r.getAttribute('data-path') === 'mine') as HTMLElement)
    const first = openCheckin()
    expect(first.dialog.textContent).toContain('1 file from Alpha')
    expect(first.send).toHaveProperty('disabled', true)
    fireEvent.change(first.field, { target: { value: 'fix level' } })
    fireEvent.click(within(first.dialog).getByRole('button', { name: 'Cancel' }))
    const { field, send } = openCheckin()
    expect(field).toHaveProperty('value', 'fix level')
    // The kept message comes back with the caret after it, where the next key goes on.
    expect(document.activeElement).toBe(field)
    expect([(field as HTMLTextAreaElement).selectionStart, (field as HTMLTextAreaElement).selectionEnd]).toEqual([9, 9])
    fireEvent.change(field, { target: { value: 'fix level 2' } })
    fireEvent.click(send)
    await vi.waitFor(() => expect(props.onCheckin).toHaveBeenCalledWith(['mine'], 'fix level 2', null))
    await vi.waitFor(() => expect(screen.queryByRole('dialog', { name: 'Checkin Files' })).toBeNull())
  })

  // An event typed at `typed` (its time stamp), dispatched on `target`.
  const stamped = <E extends Event>(target: EventTarget, event: E, typed: number) => {
    Object.defineProperty(event, 'timeStamp', { value: typed })
    target.dispatchEvent(event)
  }

  it('Return pressed twice in one millisecond on the focused Checkin button checks the message in once', async () => {
    const onCheckinNotSent = vi.fn()
    const props = panel([entry('mine', { is_locked: true, status: 'locked' })], { onCheckinNotSent })
    fireEvent.click(screen.getAllByTestId('file-row')[0] as HTMLElement)
    const { field, send } = openCheckin()
    fireEvent.change(field, { target: { value: 'fix level' } })
    send.focus()
    const typed = performance.now()
    // Each Return is a key, then the click the window makes of it on the button (no pointer: detail 0).
    for (let k = 0; k < 2; k++) {
      stamped(send, new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }), typed)
      stamped(send, new MouseEvent('click', { bubbles: true, cancelable: true, detail: 0 }), typed)
    }
    await vi.waitFor(() => expect(props.onCheckin).toHaveBeenCalledWith(['mine'], 'fix level', null), { timeout: 3000 })
    expect(props.onCheckin).toHaveBeenCalledTimes(1)
    expect(onCheckinNotSent).not.toHaveBeenCalled()
  })

  it('a check-in takes the message as it is at the press, with no wait: the key typed just before it is in, one typed after it is not', async () => {
    const onCheckinNotSent = vi.fn()
    const props = panel([entry('mine', { is_locked: true, status: 'locked' })], { onCheckinNotSent })
    fireEvent.click(screen.getAllByTestId('file-row')[0] as HTMLElement)
    const { field, send } = openCheckin()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
    try {
      fireEvent.change(field, { target: { value: 'fix leve' } })
      field.focus()
      // The last key, then the press at once, then a Backspace typed after the press.
      fireEvent.keyDown(field, { key: 'l' })
      fireEvent.change(field, { target: { value: 'fix level' } })
      fireEvent.click(send)
      fireEvent.keyDown(field, { key: 'Backspace' })
      fireEvent.change(field, { target: { value: 'fix leve' } })
      await act(async () => undefined)
      expect(props.onCheckin).toHaveBeenCalledWith(['mine'], 'fix level', null)
    } finally {
      vi.useRealTimers()
    }
    expect(props.onCheckin).toHaveBeenCalledTimes(1)
    expect(onCheckinNotSent).not.toHaveBeenCalled()
  })

  it('a failed check-out keeps the selection and skips the refresh', async () => {
    const props = panel([entry('plain')], { onCheckout: vi.fn(() => Promise.reject(new Error('refused'))) })
    fireEvent.click(screen.getAllByTestId('file-row')[0] as HTMLElement)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: 'Checkout' }))
    await vi.waitFor(() => expect(screen.getByRole('button', { name: 'Checkout' }).hasAttribute('disabled')).toBe(false))
    expect(props.onRefresh).not.toHaveBeenCalled()
    expect(screen.getByRole('toolbar', { name: 'Selection' }).textContent).toContain('1 file selected')
  })

  it('a check-out clears the selection it ran on, but not one the user made while its refresh ran', async () => {
    let refreshed = () => undefined as void
    const props = panel([entry('a'), entry('b')], {
      onRefresh: vi.fn(() => new Promise<void>((done) => (refreshed = done))),
    })
    const rowOf = (p: string) => screen.getAllByTestId('file-row').find((r) => r.getAttribute('data-path') === p) as HTMLElement
    const bar = () => screen.queryByRole('toolbar', { name: 'Selection' })
    fireEvent.click(rowOf('a'))
    fireEvent.click(within(bar() as HTMLElement).getByRole('button', { name: 'Checkout' }))
    await vi.waitFor(() => expect(props.onRefresh).toHaveBeenCalled())
    fireEvent.click(rowOf('b'))
    refreshed()
    await vi.waitFor(() => expect(screen.getByRole('button', { name: 'Checkout' }).hasAttribute('disabled')).toBe(false))
    expect(bar()?.textContent).toContain('1 file selected')
    expect(rowOf('b').getAttribute('aria-selected')).toBe('true')

    // Left alone, the selection goes when the action ends.
    fireEvent.click(within(bar() as HTMLElement).getByRole('button', { name: 'Checkout' }))
    await vi.waitFor(() => expect(props.onRefresh).toHaveBeenCalledTimes(2))
    refreshed()
    await vi.waitFor(() => expect(bar()).toBeNull())
  })

  it.each([
    { state: 'synced and free', file: entry('plain'), deleted: false, enabled: ['Checkout', 'Sync', 'History', 'Timeline & diff…', 'Add to task…', 'Delete'] },
    {
      state: 'checked out by me',
      file: entry('mine', { is_locked: true, status: 'locked' }),
      deleted: false,
      enabled: ['Check In…', 'Sync', 'Revert', 'History', 'Timeline & diff…', 'Add to task…', 'Delete'],
    },
    {
      state: 'locked by another user',
      file: entry('theirs', { is_locked: true, locked_by: 'bob', status: 'locked' }),
      deleted: false,
      enabled: ['Sync', 'History', 'Timeline & diff…', 'Add to task…'],
    },
    { state: 'untracked', file: entry('new', { status: 'untracked', sync_status: 'local_only' }), deleted: false, enabled: ['Add to source control', 'Add to task…'] },
    { state: 'marked for deletion', file: entry('gone'), deleted: true, enabled: ['Checkout', 'Check In…', 'Sync', 'Revert', 'History', 'Timeline & diff…', 'Add to task…'] },
  ])('the context menu of a file $state offers only what that file allows', ({ file, deleted, enabled }) => {
    panel([file], { deletedPaths: new Set(deleted ? [file.path] : []) })
    fireEvent.contextMenu(screen.getAllByTestId('file-row')[0] as HTMLElement, { clientX: 5, clientY: 5 })
    const items = within(screen.getByRole('menu')).getAllByRole('menuitem')
    expect(items.filter((i) => i.getAttribute('aria-disabled') !== 'true').map((i) => i.textContent)).toEqual(enabled)
  })

  it.each([
    { action: 'Checkout', handler: 'onCheckout' as const, file: entry('plain') },
    { action: 'Revert', handler: 'onRevert' as const, file: entry('mine', { is_locked: true, status: 'locked' }) },
  ])("$action from the context menu while the bar's $action runs sends nothing more", ({ action, handler, file }) => {
    const props = panel([file], { [handler]: vi.fn(() => new Promise(() => undefined)) })
    const row = screen.getAllByTestId('file-row')[0] as HTMLElement
    fireEvent.click(row)
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Selection' })).getByRole('button', { name: action }))
    fireEvent.contextMenu(row, { clientX: 5, clientY: 5 })
    fireEvent.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: action }))
    expect(props[handler]).toHaveBeenCalledTimes(1)
  })
})
