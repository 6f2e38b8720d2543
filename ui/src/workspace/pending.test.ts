import { describe, expect, it } from 'vitest'
import {
  checkin_success_text,
  checkout_notice_text,
  filter_pending,
  format_bit_rate,
  format_eta,
  group_by_changelist,
  is_own_lock_elsewhere,
  pending_summary,
  pending_tree_rows,
  sync_badge,
  sync_notice_text,
} from './pending'
import { file_entry_factory } from '../test/file_entry'

const entry = file_entry_factory({ version: 3, modified: false, file_size: 10 })

describe('pending changes', () => {
  const files = [
    entry('Source/edit.cpp', { is_locked: true, status: 'locked', modified: true }),
    entry('new.txt', { status: 'untracked', sync_status: 'local_only', version: 0 }),
    entry('gone.txt'),
    entry('elsewhere.txt', { is_locked: true }),
    // Locked by me in another workspace and edited here without a check-out, or new here.
    entry('edited-elsewhere.txt', { is_locked: true, modified: true }),
    entry('new-elsewhere.txt', { is_locked: true, status: 'untracked', sync_status: 'local_only', version: 0 }),
    entry('dismissed.txt', { status: 'untracked', version: 0 }),
    entry('other.txt', { is_locked: true, locked_by: 'bob', status: 'locked' }),
  ]
  const deleted = new Set(['gone.txt'])
  const dismissed = new Set(['dismissed.txt'])

  it('takes own check-outs, untracked files and delete marks, minus dismissed paths, with their change type', () => {
    expect(pending_summary(files, deleted, dismissed).items.map((i) => [i.path, i.changeType])).toEqual([
      ['Source/edit.cpp', 'edit'],
      ['new.txt', 'add'],
      ['gone.txt', 'delete'],
    ])
  })

  it('lists an own lock without a check-out here as held in another workspace, edited here or not, and never as pending', () => {
    const elsewhere = ['elsewhere.txt', 'edited-elsewhere.txt', 'new-elsewhere.txt']
    expect(files.filter((f) => is_own_lock_elsewhere(f, deleted)).map((f) => f.path)).toEqual(elsewhere)
    expect(pending_summary(files, deleted, dismissed).ownElsewhere.map((f) => f.path)).toEqual(elsewhere)
  })

  it('groups items by changelist in its own order; unnamed items go to Default', () => {
    const { items } = pending_summary(files, deleted, dismissed)
    const groups = group_by_changelist(
      [
        { id: 0, name: 'Default', files: [] },
        { id: 4, name: 'Art', files: ['gone.txt', 'not-pending.txt', 'Source/edit.cpp'] },
      ],
      items,
    )
    expect(groups.map((g) => [g.changelist.name, g.items.map((i) => i.path)])).toEqual([
      ['Default', ['new.txt']],
      ['Art', ['gone.txt', 'Source/edit.cpp']],
    ])
  })

  it('filters by name and change type and builds an expanded tree with own items before sub-folders', () => {
    const { items } = pending_summary(
      [entry('A/b/c.txt', { status: 'untracked', version: 0 }), entry('A/a.txt', { status: 'untracked', version: 0 }), entry('z.txt', { status: 'untracked' })],
      new Set(),
      new Set(),
    )
    const shown = filter_pending(items, ' a/ ', new Set(['add']))
    const rows = pending_tree_rows(shown, new Set())
    expect(rows.map((r) => [r.depth, r.name, r.count])).toEqual([
      [0, 'A', 2],
      [1, 'b', 1],
      [2, 'c.txt', 0],
      [1, 'a.txt', 0],
    ])
    expect(rows[0]?.descendants).toEqual(['A/a.txt', 'A/b/c.txt'])
    expect(pending_tree_rows(shown, new Set(['A'])).map((r) => r.name)).toEqual(['A'])
  })
})

describe('texts of file operations', () => {
  it.each([
    [1, 0, '1 file checked in.'],
    [2, 0, '2 files checked in.'],
    [0, 3, '3 files deleted.'],
    [1, 1, '1 file checked in, 1 file deleted.'],
  ])('check-in of %d files and %d deletions says %j', (n, m, text) => {
    expect(checkin_success_text(n, m)).toBe(text)
  })

  it.each([
    [{ downloaded: 0, removed: 0 }, false, 'Sync: already up to date'],
    [{ downloaded: 0, removed: 0 }, true, 'Force sync: already up to date'],
    [{ downloaded: 1, removed: 0 }, false, 'Sync complete: 1 file updated'],
    [{ downloaded: 3, removed: 2 }, true, 'Force sync complete: 3 files updated, 2 removed'],
    [{ downloaded: 0, removed: 0, failed: ['a.bin: too large'] }, false, 'Sync: 1 file failed: a.bin: too large'],
    [
      { downloaded: 2, removed: 0, failed: ['a.bin: too large', 'b.bin: gone'] },
      false,
      'Sync: 2 files failed (2 files updated): a.bin: too large and 1 more',
    ],
  ])('sync result %o (force %s) says %j', (counts, force, text) => {
    expect(sync_notice_text({ ...counts, downloaded_paths: [] }, force)).toBe(text)
  })

  it.each([
    [null, null],
    [{ locked_by_others: [], held_elsewhere: [] }, null],
    [{ locked_by_others: ['a.uasset'], held_elsewhere: [] }, 'Not checked out: 1 file locked by another user: a.uasset'],
    [
      { locked_by_others: [], held_elsewhere: ['b.uasset', 'c.uasset', 'd.uasset'] },
      'Not checked out: 3 files checked out by you in another workspace: b.uasset and 2 more',
    ],
  ])('a check-out answered %o says %j', (reply, text) => {
    expect(checkout_notice_text(reply)).toBe(text)
  })

  it.each([
    [59.4, '59s'],
    [61, '1m 1s'],
    [3599, '59m 59s'],
    [3725, '1h 2m'],
  ])('%d seconds remaining read %j', (s, text) => {
    expect(format_eta(s)).toBe(text)
  })

  it.each([
    [1000, '8 Kbit/s'],
    [125_000, '1 Mbit/s'],
    [1_562_500, '12.5 Mbit/s'],
    [250_000_000, '2 Gbit/s'],
    [156_250_000, '1.25 Gbit/s'],
  ])('%d bytes per second read %j', (bps, text) => {
    expect(format_bit_rate(bps)).toBe(text)
  })

  it.each([
    [99, '99'],
    [100, '99+'],
  ])('a pending sync count of %d shows %j', (n, text) => {
    expect(sync_badge(n)).toBe(text)
  })
})
