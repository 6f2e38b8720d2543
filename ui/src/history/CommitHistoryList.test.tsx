import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import type { HistoryEntry } from '../workspace/types'
import { CommitCommentsThread } from './CommitCommentsThread'
import { CommitHistoryList, type CommitHistoryListProps } from './CommitHistoryList'
import { build_comment_tree, relative_time, type CommentInfo, type CommentNode } from './comment_tree'

const ENTRIES: HistoryEntry[] = [
  {
    commit_hash: 'abcdef0123456789',
    message: 'Hero rework',
    author: 'ann',
    created_at: '2026-03-02T10:00:00Z',
    files: [
      { path: 'Content/Hero.uasset', revision_number: 5, file_size: 1536 },
      { path: 'Source/Hero.cpp', revision_number: 2, file_size: 10 },
    ],
  },
  { commit_hash: '99998888', message: '', author: 'bob', created_at: '2026-03-01T10:00:00Z', files: [] },
]

function mount(over: Partial<CommitHistoryListProps> = {}) {
  const shell = installFakeShell()
  const props: CommitHistoryListProps = {
    entries: ENTRIES,
    isLoading: false,
    error: '',
    onGetRevision: vi.fn(),
    onGetCommitFiles: vi.fn(),
    onGetSnapshot: vi.fn(),
    isDownloading: false,
    repoId: 4,
    workspaceId: 'w4',
    currentUsername: 'ann',
    ...over,
  }
  render(<CommitHistoryList {...props} />)
  return { props, shell }
}

const card = (hash: string) => screen.getByRole('article', { name: `Commit ${hash}` })

describe('CommitHistoryList', () => {
  it('shows every commit, in the order given, also those beyond the first window', async () => {
    const many = Array.from({ length: 100 }, (_, i) => ({ ...ENTRIES[1], commit_hash: `c${String(i).padStart(7, '0')}` }) as HistoryEntry)
    mount({ entries: many })
    await waitFor(() => expect(screen.getAllByRole('article')).toHaveLength(100))
    expect(screen.getAllByRole('article').map((a) => a.getAttribute('aria-label'))).toEqual(many.map((h) => `Commit ${h.commit_hash}`))
  })

  it('offers the full project and the commit files in the Get menu, only the full project without files', () => {
    const { props } = mount()
    const first = card('abcdef01')
    expect(first.textContent).toContain('ann · ')
    expect(first.textContent).toContain(' · 2 files · abcdef01')
    fireEvent.click(within(first).getByTitle('Get commit files'))
    let menu = screen.getByRole('menu')
    expect(within(menu).getByText('2 files from this commit')).toBeTruthy()
    fireEvent.click(within(menu).getByText('Commit files only'))
    expect(props.onGetCommitFiles).toHaveBeenCalledWith('abcdef0123456789', ENTRIES[0]?.files)
    expect(screen.queryByRole('menu')).toBeNull()
    // A click in the menu never toggles the card.
    expect(within(first).getAllByRole('button')[0]?.getAttribute('aria-expanded')).toBe('false')

    const second = card('99998888')
    expect(within(second).getByText('(no message)')).toBeTruthy()
    fireEvent.click(within(second).getByTitle('Get commit files'))
    menu = screen.getByRole('menu')
    expect(within(menu).getAllByRole('menuitem').map((i) => i.firstChild?.textContent)).toEqual(['Full project at this commit'])
    // A press outside closes it.
    fireEvent.mouseDown(document.body)
    expect(screen.queryByRole('menu')).toBeNull()
    fireEvent.click(within(second).getByTitle('Get commit files'))
    fireEvent.click(within(screen.getByRole('menu')).getByText('Full project at this commit'))
    expect(props.onGetSnapshot).toHaveBeenCalledWith('99998888')
  })

  it('lists an expanded commit\'s files with their restore and diff', async () => {
    const { props, shell } = mount()
    shell.reply('get_file_history', JSON.stringify([ENTRIES[0]])).reply('get_revision_content', JSON.stringify({ text: 'x', size: 1, is_binary: false, too_large: false }))
    fireEvent.click(within(card('abcdef01')).getByText('Hero rework'))
    expect(screen.getByText('1.5 KB')).toBeTruthy()
    fireEvent.click(screen.getByTitle('Restore r5 of Content/Hero.uasset'))
    expect(props.onGetRevision).toHaveBeenCalledWith('Content/Hero.uasset', 5)
    fireEvent.click(screen.getByTitle('Diff r2 of Source/Hero.cpp'))
    expect(await screen.findByRole('dialog', { name: 'Timeline & diff: Source/Hero.cpp' })).toBeTruthy()
    await waitFor(() => expect(shell.calls.find((c) => c.name === 'get_revision_content')?.args).toEqual({ path: 'Source/Hero.cpp', revision: 2, workspaceId: 'w4' }))
  })

  it('disables the restores while downloading and offers no discussion or diff without a repository id', () => {
    mount({ isDownloading: true, repoId: null })
    const first = card('abcdef01')
    expect((within(first).getByTitle('Get commit files') as HTMLButtonElement).disabled).toBe(true)
    expect(within(first).queryByText('Discuss')).toBeNull()
    fireEvent.click(within(first).getByText('Hero rework'))
    // Nor a tooltip: one kept while a restore runs stays over the dialog the restore opens.
    const restore = within(screen.getByText('Content/Hero.uasset').closest('li') as HTMLElement).getByRole('button', { name: 'Get' })
    expect((restore as HTMLButtonElement).disabled).toBe(true)
    expect(restore.hasAttribute('title')).toBe(false)
    expect(screen.queryByText('Diff')).toBeNull()
  })

  it('keeps the focus in the commit when a chosen restore closes its menu and disables the button pressed', () => {
    installFakeShell()
    const props: CommitHistoryListProps = {
      entries: ENTRIES, isLoading: false, error: '', onGetRevision: vi.fn(), onGetCommitFiles: vi.fn(), onGetSnapshot: vi.fn(),
      isDownloading: false, repoId: 4, workspaceId: 'w4', currentUsername: 'ann',
    }
    const { rerender } = render(<CommitHistoryList {...props} />)
    const first = card('abcdef01')
    const toggle = within(first).getAllByRole('button')[0] as HTMLElement
    fireEvent.click(toggle)
    const cases: [string, () => HTMLElement][] = [
      // Return on a menu item: the menu goes, the focus is on its button.
      ['a menu item', () => {
        fireEvent.click(within(first).getByTitle('Get commit files'))
        const item = within(screen.getByRole('menu')).getByText('Full project at this commit').closest('button') as HTMLElement
        item.focus()
        fireEvent.click(item)
        return within(first).getByTitle('Get commit files')
      }],
      ['a file\'s Get', () => {
        const get = within(first).getByTitle('Restore r5 of Content/Hero.uasset')
        get.focus()
        fireEvent.click(get)
        return get
      }],
    ]
    for (const [what, press] of cases) {
      const pressed = press()
      expect(document.activeElement, what).toBe(pressed)
      // The restore runs: the buttons that start one are disabled, and the focus stays in the commit.
      rerender(<CommitHistoryList {...props} isDownloading />)
      expect(document.activeElement, what).toBe(toggle)
      rerender(<CommitHistoryList {...props} />)
    }
  })

  it('says there is no history yet, and shows a load error in a banner', () => {
    mount({ entries: [] })
    expect(screen.getByText('No history yet')).toBeTruthy()
    document.body.innerHTML = ''
    mount({ entries: [], error: 'History unavailable' })
    expect(screen.getByRole('alert').textContent).toBe('History unavailable')
    expect(screen.queryByText('No history yet')).toBeNull()
  })
})

const comment = (id: number, created_at: string, parent_id: number | null = null, body = `c${String(id)}`): CommentInfo => ({
  id,
  parent_id,
  author_name: 'ann',
  body,
  created_at,
})

const shape = (nodes: CommentNode[]): unknown[] => nodes.map((n) => (n.children.length > 0 ? [n.id, shape(n.children)] : n.id))

describe('comment threads', () => {
  it.each([
    ['replies under their parents, sorted by time at each level', [comment(1, 't2'), comment(2, 't1'), comment(3, 't5', 1), comment(4, 't3', 1)], [2, [1, [4, 3]]]],
    ['a reply whose parent is missing stands at the top', [comment(1, 't1'), comment(2, 't0', 77)], [2, 1]],
    ['equal times keep the order received', [comment(5, 't1'), comment(3, 't1'), comment(4, 't1')], [5, 3, 4]],
    ['replies to any depth', [comment(1, 't1'), comment(2, 't2', 1), comment(3, 't3', 2)], [[1, [[2, [3]]]]]],
    ['comments whose parents form a loop still show', [comment(1, 't1', 2), comment(2, 't2', 1)], [1, 2]],
  ])('%s', (_name, list, expected) => {
    expect(shape(build_comment_tree(list))).toEqual(expected)
  })

  it.each([
    [30, 'now'],
    [59, 'now'],
    [60, '1m ago'],
    [3599, '59m ago'],
    [3600, '1h ago'],
    [86_399, '23h ago'],
  ])('%i seconds old reads "%s"', (seconds, text) => {
    const now = Date.parse('2026-03-02T12:00:00Z')
    expect(relative_time(new Date(now - seconds * 1000).toISOString(), now)).toBe(text)
  })

  it('posts a comment and a reply, which lands under its parent at once', async () => {
    let next = 10
    const shell = installFakeShell()
      .reply('list_comments', JSON.stringify([comment(1, '2026-03-01T10:00:00Z', null, 'first'), comment(2, '2026-03-01T11:00:00Z', null, 'second')]))
      .handle('create_comment', (args) =>
        JSON.stringify(comment(next++, `2026-03-02T0${String(next)}:00:00Z`, (args.parentId as number | null) ?? null, args.body as string)),
      )
    render(<CommitCommentsThread repoId={4} commitHash="abcdef0123456789" commitMessage="" onClose={() => undefined} />)
    expect(screen.getByText('(no message)')).toBeTruthy()
    expect(screen.getByText('abcdef012345')).toBeTruthy()
    expect(await screen.findByText('Comments (2)')).toBeTruthy()

    const post = screen.getByRole('button', { name: 'Post' }) as HTMLButtonElement
    const field = screen.getByPlaceholderText('Write a comment…')
    fireEvent.change(field, { target: { value: '   ' } })
    expect(post.disabled).toBe(true)
    fireEvent.change(field, { target: { value: '  looks good \n' } })
    fireEvent.keyDown(field, { key: 'Enter' })
    expect(await screen.findByText('Comments (3)')).toBeTruthy()
    expect(shell.calls.find((c) => c.name === 'create_comment')?.args).toEqual({
      repoId: 4,
      commitHash: 'abcdef0123456789',
      body: 'looks good',
      filePath: null,
      parentId: null,
    })
    expect((field as HTMLInputElement).value).toBe('')

    // A reply to the first comment.
    fireEvent.click(within(screen.getByText('first').parentElement as HTMLElement).getByRole('button', { name: 'Reply' }))
    const reply = screen.getByPlaceholderText('Write a reply…')
    fireEvent.change(reply, { target: { value: 'agreed' } })
    fireEvent.keyDown(reply, { key: 'Enter' })
    const answer = await screen.findByText('agreed')
    expect(screen.queryByPlaceholderText('Write a reply…')).toBeNull()
    // Indented in the first comment's own list.
    expect(answer.closest('li')?.parentElement?.closest('li')?.textContent).toContain('first')
  })

  it.each([
    { name: 'without it', listed: [comment(1, '2026-03-01T10:00:00Z', null, 'first')] },
    { name: 'already with it', listed: [comment(1, '2026-03-01T10:00:00Z', null, 'first'), comment(10, '2026-03-02T10:00:00Z', null, 'early')] },
  ])('keeps a comment posted while the thread loads, once, when the list answers after it $name', async ({ listed }) => {
    const shell = installFakeShell().reply('create_comment', JSON.stringify(comment(10, '2026-03-02T10:00:00Z', null, 'early')))
    const list = shell.hold('list_comments')
    render(<CommitCommentsThread repoId={4} commitHash="abc" commitMessage="m" onClose={() => undefined} />)
    const field = screen.getByPlaceholderText('Write a comment…')
    fireEvent.change(field, { target: { value: 'early' } })
    fireEvent.keyDown(field, { key: 'Enter' })
    await waitFor(() => expect((field as HTMLInputElement).value).toBe(''))
    await act(async () => list.resolve(JSON.stringify(listed)))
    expect(await screen.findByText('Comments (2)')).toBeTruthy()
    expect(screen.getAllByText('early')).toHaveLength(1)
  })

  it('keeps the typed text and shows the error when posting fails', async () => {
    installFakeShell().reply('list_comments', '[]').fail('create_comment', { error: 'Forbidden' })
    render(<CommitCommentsThread repoId={4} commitHash="abc" commitMessage="m" onClose={() => undefined} />)
    expect(await screen.findByText('No comments yet.')).toBeTruthy()
    const field = screen.getByPlaceholderText('Write a comment…') as HTMLInputElement
    fireEvent.change(field, { target: { value: 'hello' } })
    fireEvent.click(screen.getByRole('button', { name: 'Post' }))
    expect((await screen.findByRole('alert')).textContent).toBe('Forbidden')
    expect(field.value).toBe('hello')
  })
})
