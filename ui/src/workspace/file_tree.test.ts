import { describe, expect, it } from 'vitest'
import {
  build_file_tree,
  click_file,
  click_folder,
  eligible,
  FileFilter,
  flatten_file_tree,
  history_target,
  is_filtering,
  same_entries,
  selected_entries,
  selected_per_folder,
  sort_by_name,
  sort_key,
  status_badge,
  status_icon,
  type FileAction,
  type FilterKey,
} from './file_tree'
import { file_entry_factory } from '../test/file_entry'
import type { FileEntry } from './types'
import { file_counts } from './pending'

const entry = file_entry_factory({ file_size: 10 })

describe('the file tree', () => {
  const files = [
    entry('z.txt'),
    entry('Content/B/y.uasset'),
    entry('a.txt'),
    entry('Content/A/x.uasset'),
    entry('Other/A/x.uasset'),
    entry('Content/top.ini'),
  ]

  it('puts folders before files at every level, sorted by name, root files last', () => {
    const rows = flatten_file_tree(build_file_tree(files), () => true)
    expect(rows.map((r) => `${'  '.repeat(r.depth)}${r.node.name}`)).toEqual([
      'Content',
      '  A',
      '    x.uasset',
      '  B',
      '    y.uasset',
      '  top.ini',
      'Other',
      '  A',
      '    x.uasset',
      'a.txt',
      'z.txt',
    ])
  })

  it('keeps folders of the same name under different parents apart, and lists descendants in display order', () => {
    const root = build_file_tree(files)
    const [content, other] = root.children
    expect(content?.children[0]?.fullPath).toBe('Content/A')
    expect(other?.children[0]?.fullPath).toBe('Other/A')
    expect(content?.descendantFilePaths).toEqual(['Content/A/x.uasset', 'Content/B/y.uasset', 'Content/top.ini'])
  })

  it('counts the files below each folder, and lists them only when asked', () => {
    const root = build_file_tree(files)
    expect(root.fileCount).toBe(6)
    const [content, other] = root.children
    expect([content?.fileCount, other?.fileCount, content?.children[1]?.fileCount]).toEqual([3, 1, 1])
    expect(root.files.map((f) => [f.name, f.fileCount, f.isFolder])).toEqual([
      ['a.txt', 0, false],
      ['z.txt', 0, false],
    ])
  })

  it('shows only the folder rows of collapsed folders', () => {
    const rows = flatten_file_tree(build_file_tree(files), (p) => p === 'Content')
    expect(rows.map((r) => r.node.fullPath)).toEqual(['Content', 'Content/A', 'Content/B', 'Content/top.ini', 'Other', 'a.txt', 'z.txt'])
  })
})

describe('filters and counts', () => {
  const files = [
    entry('s1'),
    entry('s2'),
    entry('s3'),
    entry('s4', { is_locked: true }),
    entry('s5', { is_locked: true, locked_by: 'bob', status: 'locked' }),
    entry('m', { sync_status: 'modified' }),
    entry('l', { sync_status: 'local_only', status: 'untracked', version: 0 }),
    entry('o', { sync_status: 'server_only' }),
  ]

  it('counts synced files whether locked or not, locks on top, and pending files, in one pass kept per list', () => {
    const none = new Set<string>()
    const counts = file_counts(files, none, none)
    expect(counts).toEqual({ synced: 5, modified: 1, local_only: 1, server_only: 1, locked: 2, pending: 1 })
    expect(file_counts(files, none, none)).toBe(counts)
    // Other marks or dismissals are counted afresh, not taken from the kept counts.
    expect(file_counts(files, new Set(['m']), none).pending).toBe(2)
    expect(file_counts(files, none, new Set(['l'])).pending).toBe(0)
  })

  it('keeps the counts with the list itself: a copy with the same entries is counted afresh, so no copy outlives its tab', () => {
    const none = new Set<string>()
    const counts = file_counts(files, none, none)
    const again = files.map((f) => ({ ...f }))
    expect(file_counts(again, none, none)).not.toBe(counts)
    expect(file_counts(again, none, none)).toEqual(counts)
    const changed = files.map((f) => (f.path === 'o' ? { ...f, sync_status: 'synced' } : { ...f }))
    expect(file_counts(changed, none, none)).toEqual({ ...counts, synced: 6, server_only: 0 })
    expect(file_counts(files.slice(1), none, none).synced).toBe(4)
  })

  it('filters nothing with a blank search and no chip', () => {
    expect(is_filtering(' ', new Set())).toBe(false)
  })

  it.each<[FilterKey[], string, string[]]>([
    [['synced'], '', ['s1', 's2', 's3']],
    [['locked'], '', ['s4', 's5']],
    [['modified', 'server_only'], '', ['m', 'o']],
    [[], ' S ', ['s1', 's2', 's3', 's4', 's5']],
    [['synced'], '2', ['s2']],
  ])('filters %j with search %j keep %j', (keys, search, kept) => {
    const { rows, count } = build_file_tree(files).filtered(new FileFilter(search, new Set(keys)))
    expect(rows.map((r) => r.node.fullPath).sort()).toEqual(kept)
    expect(count).toBe(kept.length)
  })
})

describe('the filtered list', () => {
  const files = [
    entry('Content/B/y.uasset'),
    entry('Content/A/x.uasset', { is_locked: true }),
    entry('Content/A/Deep/w.uasset'),
    entry('Content/top.ini', { sync_status: 'modified' }),
    entry('Other/A/x.uasset'),
    entry('Été/Ωmega.txt'),
    entry('readme.txt', { sync_status: 'modified' }),
  ]
  // What the list shows: each row's depth and path, a folder's count and the
  // files below it that a click on it selects.
  const shown = (rows: readonly { type: string; depth: number; node: { fullPath: string; fileCount: number; descendantFilePaths: string[] } }[]) =>
    rows.map((r) => (r.type === 'folder' ? [r.depth, r.node.fullPath, r.node.fileCount, r.node.descendantFilePaths] : [r.depth, r.node.fullPath]))

  it.each<[string, FilterKey[]]>([
    ['x.', []],
    ['content/a', []],
    ['CONTENT', []],
    ['a/x.uasset', []],
    ['/', ['modified']],
    ['', ['locked', 'modified']],
    ['été/ω', []],
    ['nothing like it', []],
  ])('search %j with chips %j: the tree of the kept files, every folder open', (search, keys) => {
    const filter = new FileFilter(search, new Set(keys))
    const kept = files.filter((f) => filter.keeps(f))
    const expected = shown(flatten_file_tree(build_file_tree(kept), () => true))
    const tree = build_file_tree(files)
    expect(shown(tree.filtered(filter).rows)).toEqual(expected)
    expect(tree.filtered(filter).count).toBe(kept.length)
    // Prepared in slices beforehand, the tree gives the same rows.
    const prepared = build_file_tree(files)
    while (!prepared.prepare(0));
    expect(shown(prepared.filtered(filter).rows)).toEqual(expected)
  })

  it('counts the selected files below each folder among those the filter keeps, ignoring paths no longer listed', () => {
    const tree = build_file_tree(files)
    const selected = new Set(['Content/A/x.uasset', 'Content/A/Deep/w.uasset', 'Content/top.ini', 'Content/A/gone.uasset', 'Content'])
    const entries = selected_entries(tree, selected)
    expect(entries.map((f) => f.path)).toEqual(['Content/A/x.uasset', 'Content/A/Deep/w.uasset', 'Content/top.ini'])
    expect(Object.fromEntries(selected_per_folder(tree, entries, null))).toEqual({ Content: 3, 'Content/A': 2, 'Content/A/Deep': 1 })
    expect(Object.fromEntries(selected_per_folder(tree, entries, new FileFilter('', new Set(['locked']))))).toEqual({
      Content: 1,
      'Content/A': 1,
    })
    expect(tree.find('Content/A/x.uasset')?.is_locked).toBe(true)
    expect([tree.find('Content/A'), tree.find('Content/A/gone.uasset'), tree.find('x.uasset')]).toEqual([undefined, undefined, undefined])
    // A folder's files apart from each other in the selection, and a file outside any folder.
    const mixed = build_file_tree([entry('Content/A/1.uasset'), entry('Content/A/2.uasset'), entry('Content/B/3.uasset'), entry('root.txt')])
    const order = new Set(['Content/A/1.uasset', 'root.txt', 'Content/B/3.uasset', 'Content/A/2.uasset'])
    expect(Object.fromEntries(selected_per_folder(mixed, selected_entries(mixed, order), null))).toEqual({ Content: 3, 'Content/A': 2, 'Content/B': 1 })
  })

  it('finds each file in turn, whichever folder the path before it was in', () => {
    const tree = build_file_tree(files)
    // Back and forth between folders, one whose path starts another's, the root, and paths not listed.
    const cases: Array<[path: string, holder: string | undefined, listed: boolean]> = [
      ['Content/A/x.uasset', 'Content/A', true],
      ['Content/A/Deep/w.uasset', 'Content/A/Deep', true],
      ['Content/A/x.uasset', 'Content/A', true],
      ['readme.txt', '', true],
      ['Content/A/x.uasset', 'Content/A', true],
      ['Content/Ax.uasset', 'Content', false],
      ['Content/A/', 'Content/A', false],
      ['Other/A/x.uasset', 'Other/A', true],
      ['Content/B/y.uasset', 'Content/B', true],
      ['Content/B', 'Content', false],
      ['Missing/z.uasset', undefined, false],
      ['Été/Ωmega.txt', 'Été', true],
    ]
    expect(cases.map(([path]) => [path, tree.holder(path)?.fullPath, tree.find(path)?.path === path])).toEqual(cases)
  })
})

describe('selection by click', () => {
  const order = ['a', 'b', 'c', 'd']
  const none = { shift: false, ctrl: false }
  const sel = (paths: string[], anchor: string | null = null) => ({ selected: new Set(paths), anchor })

  it.each([
    ['a plain click selects just the file', sel(['a', 'b']), 'c', none, ['c'], 'c'],
    ['a plain click on the only selected file empties the selection', sel(['c'], 'c'), 'c', none, [], 'c'],
    ['ctrl toggles', sel(['a'], 'a'), 'c', { shift: false, ctrl: true }, ['a', 'c'], 'c'],
    ['shift selects the range from the anchor', sel(['d'], 'b'), 'd', { shift: true, ctrl: false }, ['b', 'c', 'd'], 'b'],
    ['shift with ctrl adds the range', sel(['a'], 'c'), 'd', { shift: true, ctrl: true }, ['a', 'c', 'd'], 'c'],
    ['shift before any anchor is a plain click', sel([]), 'c', { shift: true, ctrl: false }, ['c'], null],
    ['shift with an anchor no longer visible is a plain click', sel(['x'], 'x'), 'b', { shift: true, ctrl: false }, ['b'], 'x'],
  ])('%s', (_, start, path, mods, selected, anchor) => {
    const next = click_file(start, path, mods, order)
    expect([...next.selected].sort()).toEqual(selected)
    expect(next.anchor).toBe(anchor)
  })

  it('shift-click over a collapsed folder selects only the visible files of the range', () => {
    const files = [entry('a.txt'), entry('Hidden/x.txt'), entry('b.txt'), entry('Content/c.txt')]
    const rows = flatten_file_tree(build_file_tree(files), (p) => p === 'Content')
    const visible = rows.filter((r) => r.type === 'file').map((r) => r.node.fullPath)
    const next = click_file({ selected: new Set(['Content/c.txt']), anchor: 'Content/c.txt' }, 'b.txt', { shift: true, ctrl: false }, visible)
    expect([...next.selected]).toEqual(['Content/c.txt', 'a.txt', 'b.txt'])
  })

  it.each([
    ['a plain click selects exactly its files', ['z'], none, ['f1', 'f2']],
    ['a plain click when exactly its files are selected empties', ['f1', 'f2'], none, []],
    ['ctrl removes them when all are selected', ['z', 'f1', 'f2'], { shift: false, ctrl: true }, ['z']],
    ['ctrl adds them when some are missing', ['z', 'f1'], { shift: false, ctrl: true }, ['f1', 'f2', 'z']],
    ['shift adds them', ['z'], { shift: true, ctrl: false }, ['f1', 'f2', 'z']],
  ])('folder: %s', (_, start, mods, selected) => {
    const next = click_folder({ selected: new Set(start), anchor: null }, ['f1', 'f2'], mods)
    expect([...next.selected].sort()).toEqual(selected)
  })
})

describe('actions and statuses', () => {
  const mine = entry('mine', { is_locked: true, status: 'locked' })
  const other = entry('other', { is_locked: true, locked_by: 'bob', status: 'locked' })
  const untracked = entry('new', { status: 'untracked', sync_status: 'local_only', version: 0 })
  const server = entry('server', { sync_status: 'server_only' })
  const synced = entry('synced')
  const marked = entry('marked')
  const deleted = new Set(['marked'])

  it.each<[FileAction, string[]]>([
    ['checkout', ['synced', 'marked']],
    ['add', ['new']],
    ['checkin', ['mine', 'marked']],
    ['revert', ['mine', 'marked']],
    ['delete', ['mine', 'server', 'synced']],
    ['download', ['server']],
  ])('%s applies to %j', (action, paths) => {
    const all = [mine, other, untracked, server, synced, marked]
    expect(all.filter((f) => eligible(action, f, deleted)).map((f) => f.path)).toEqual(paths)
  })

  it.each([
    [marked, 'Marked for delete'],
    [other, 'Locked by bob'],
    [mine, 'Checked out by you - editable'],
    // The same user's lock from another workspace: read-only here.
    [entry('elsewhere', { is_locked: true, status: 'tracked' }), 'Locked by you in another workspace'],
    [entry('changed', { is_locked: true, status: 'tracked', modified: true }), 'Locked by you in another workspace'],
    [untracked, 'Local only - not on the server yet'],
    [entry('m', { sync_status: 'modified' }), 'Modified / out of date'],
    [server, 'On server only - not downloaded'],
    [synced, 'Synced - tracked, read-only'],
    [entry('q', { sync_status: '' }), 'Tracked'],
  ])('%o shows %j', (f, tooltip) => {
    expect(status_icon(f, deleted).tooltip).toBe(tooltip)
  })

  it.each([
    [mine, 'checked out'],
    // The same user's lock from another workspace, also when the copy here was edited.
    [entry('elsewhere', { is_locked: true, status: 'tracked' }), 'locked elsewhere'],
    [entry('changed', { is_locked: true, status: 'tracked', modified: true }), 'locked elsewhere'],
    [marked, 'deleted'],
    [other, 'locked'],
    // Edited here without a check-out (a sync kept it): not what the server tracks.
    [entry('kept', { sync_status: 'modified', modified: true }), 'modified'],
    [entry('kept', { is_locked: true, locked_by: 'bob', status: 'locked', sync_status: 'modified', modified: true }), 'locked'],
    [entry('kept', { is_locked: true, status: 'locked', sync_status: 'modified', modified: true }), 'checked out'],
    [synced, 'tracked'],
  ])('%o is badged %j', (f, badge) => {
    expect(status_badge(f, deleted)).toBe(badge)
  })

  it('offers no check-in of an own lock taken in another workspace, but its revert', () => {
    const elsewhere = entry('elsewhere', { is_locked: true, status: 'tracked', modified: true })
    expect(eligible('checkin', elsewhere, deleted)).toBe(false)
    expect(eligible('revert', elsewhere, deleted)).toBe(true)
  })

  it.each([
    [['Content/A/x.uasset', 'Content/B/y.uasset'], { path: 'Content', isFolder: true }],
    [['a.txt', 'Content/b.txt'], { path: '', isFolder: true }],
    [['Content/A/x.uasset'], { path: 'Content/A/x.uasset', isFolder: false }],
    // A folder whose name starts another's is not that one's parent.
    [['Content/A/B/x.uasset', 'Content/A/y.uasset', 'Content/AB/z.uasset'], { path: 'Content', isFolder: true }],
    [['Content/A/B/x.uasset', 'Content/A/B/C/y.uasset'], { path: 'Content/A/B', isFolder: true }],
    [['Content/A/x.uasset', 'Content/A'], { path: 'Content', isFolder: true }],
    // Untracked and locally scanned entries have no history, wherever they come in the selection.
    [['new/a.txt', 'Content/A/x.uasset', 'local/b.txt'], { path: 'Content/A/x.uasset', isFolder: false }],
    [['Content/A/x.uasset', 'new/a.txt', 'Content/A/B/y.uasset', 'local/b.txt'], { path: 'Content/A', isFolder: true }],
    [['a.txt', 'new/a.txt', 'Content/b.txt', 'Content/c.txt'], { path: '', isFolder: true }],
  ])('history of %j opens %j', (paths, target) => {
    const kind = (p: string) =>
      p.startsWith('new/') ? { status: 'untracked' } : p.startsWith('local/') ? { status: 'local', sync_status: 'pending' } : {}
    expect(history_target(paths.map((p) => entry(p, kind(p))))).toEqual(target)
  })

  it('offers no history for untracked or only locally scanned files', () => {
    expect(history_target([untracked, entry('p', { sync_status: 'pending', status: 'local' })])).toBeNull()
  })
})

describe('the order of names', () => {
  const collator = new Intl.Collator()
  // Names a workspace holds: case, digits, punctuation of every kind, prefixes,
  // spaces, and names the fast key does not cover (accents, other scripts, controls).
  const NAMES = [
    'a', 'A', 'b', 'B', 'ab', 'aB', 'Ab', 'AB', 'a b', 'a-b', 'a_b', 'a.b', 'a,b', 'a;b', 'a:b', 'a!b', 'a?b',
    "a'b", 'a"b', 'a(b', 'a)b', 'a[b', 'a]b', 'a{b', 'a}b', 'a@b', 'a*b', 'a/b', 'a\\b', 'a&b', 'a#b', 'a%b',
    'a`b', 'a^b', 'a+b', 'a<b', 'a=b', 'a>b', 'a|b', 'a~b', 'a$b', '_a', '-a', '.gitignore', '~tmp', '$root',
    '0', '1', '10', '2', '9a', 'a1', 'a10', 'a2', 'A1', 'file', 'File', 'FILE', 'file1', 'File1', 'file 1',
    'file_1', 'file-1', 'file.1', 'T_Rock_D.uasset', 't_rock_d.uasset', 'T_Rock_N.uasset', 'T_rock_d.uasset',
    'Content', 'content', 'Config', 'Binaries', 'DerivedDataCache', 'Z', 'z', 'zz', 'Zz', 'zZ',
    'été', 'Été', 'ete', 'Ete', 'straße', 'strasse', 'ça', 'ca', 'Ça', 'ñame', 'name', '日本', 'Ωmega', 'omega',
    'tab\tname', 'ünder', 'under', 'über', 'uber',
  ]
  const ascii = NAMES.filter((n) => sort_key(n) !== null)
  // Every printable ASCII character alone and before and after a letter.
  const chars = Array.from({ length: 0x7f - 0x20 }, (_, i) => String.fromCharCode(0x20 + i))
  const pairs = chars.flatMap((c) => [c, `${c}a`, `a${c}`, `A${c}`, `${c}A`])

  it.each([
    ['the table of names', NAMES],
    ['printable ASCII characters around letters', pairs],
  ])('sorts %s exactly as the collator does', (_label, names) => {
    const expected = [...names].sort(collator.compare)
    expect(sort_by_name([...names].reverse(), (n) => n)).toEqual(expected)
    expect(sort_by_name([...names], (n) => n)).toEqual(expected)
  })

  it('gives keys whose plain order is the collator order for every two ASCII names', () => {
    const names = [...ascii, ...pairs]
    const keys = new Map(names.map((n) => [n, sort_key(n) ?? '']))
    const wrong: string[] = []
    for (const a of names)
      for (const b of names) {
        const ka = keys.get(a) ?? ''
        const kb = keys.get(b) ?? ''
        const fast = ka < kb ? -1 : ka > kb ? 1 : 0
        if (fast !== Math.sign(collator.compare(a, b))) wrong.push(`${a} ${b}`)
      }
    expect(wrong).toEqual([])
  })

  it('has no key for a name outside printable ASCII', () => {
    expect(['été', 'tab\tname', '日本', ''].map((n) => sort_key(n) === null)).toEqual([true, true, true, false])
  })
})

describe('same_entries', () => {
  const list = [entry('a.txt'), entry('B/c.txt', { is_locked: true, locked_by: 'bob' })]
  const copy = () => list.map((f) => ({ ...f }))
  it.each<[string, () => FileEntry[], boolean]>([
    ['a copy of every entry', copy, true],
    ['one field changed', () => copy().map((f, i) => (i === 1 ? { ...f, locked_by: 'ann' } : f)), false],
    ['a field added', () => copy().map((f, i) => (i === 0 ? { ...f, modified: true } : f)), false],
    [
      'a field left out',
      () =>
        copy().map((f) => {
          const out: FileEntry = { ...f }
          delete out.file_size
          return out
        }),
      false,
    ],
    ['another order', () => copy().reverse(), false],
    ['one entry fewer', () => copy().slice(1), false],
  ])('%s', (_, other, same) => {
    expect(same_entries(list, other())).toBe(same)
    expect(same_entries(other(), list)).toBe(same)
  })
})
