import { describe, expect, it } from 'vitest'
import { card, column } from '../test/board_fixture'
import {
  cards_by_column,
  due_state,
  group_by_assignee,
  label_class,
  label_hash_index,
  passes,
  reorder_columns,
  NO_FILTERS,
} from './board'

describe('reorder_columns', () => {
  const four = [column(1, 'A', 0), column(2, 'B', 1), column(3, 'C', 2), column(4, 'D', 3)]
  const order = (cols: { id: number; position: number }[]) => cols.slice().sort((a, b) => a.position - b.position).map((c) => c.id)

  it.each([
    { name: 'the first dropped on the third sits third', dragged: 1, target: 3, expected: [2, 3, 1, 4], changed: [2, 3, 1] },
    { name: 'the third dropped on the first sits first', dragged: 3, target: 1, expected: [3, 1, 2, 4], changed: [3, 1, 2] },
    { name: 'a column dropped on itself changes nothing', dragged: 2, target: 2, expected: [1, 2, 3, 4], changed: [] },
  ])('$name, and only moved columns are updated', ({ dragged, target, expected, changed }) => {
    const result = reorder_columns(four, dragged, target)
    expect(order(result.columns)).toEqual(expected)
    expect(result.changed.map((c) => c.id)).toEqual(changed)
  })

  it('numbers columns from 0 even when their old positions had gaps', () => {
    const result = reorder_columns([column(1, 'A', 5), column(2, 'B', 9)], 2, 1)
    expect(result.columns.map((c) => [c.id, c.position])).toEqual([
      [2, 0],
      [1, 1],
    ])
  })
})

describe('label colours', () => {
  it('gives a fixed label its colour whatever its case, and the same text the same colour', () => {
    expect(label_class('Bug')).toBe(label_class('bug'))
    expect(label_class('Bug')).not.toBe(label_class('art'))
    expect(label_class('anim')).toBe(label_class('anim'))
  })

  it('hashes the UTF-16 units modulo 2^32 before taking one of six colours', () => {
    // h = ((0*31+97)*31+98) = 3105 for "ab"; 3105 mod 6 = 3
    expect(label_hash_index('ab')).toBe(3)
    // A long label overflows 32 bits; the hash must stay unsigned and wrap.
    let h = 0n
    const long = 'environment-lighting-pass'
    for (const ch of long) h = (h * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n
    expect(label_hash_index(long)).toBe(Number(h % 6n))
  })
})

describe('due_state', () => {
  const now = Date.parse('2026-05-01T12:00:00Z')
  it.each([
    { due: '2026-04-30T12:00:00Z', done: false, expected: 'overdue' },
    { due: '2026-05-02T12:00:00Z', done: false, expected: 'soon' },
    { due: '2026-05-03T12:00:00Z', done: false, expected: 'plain' },
    { due: '2026-04-30T12:00:00Z', done: true, expected: 'done' },
  ])('$due in a done column: $done → $expected', ({ due, done, expected }) => {
    expect(due_state(new Date(due), done, now)).toBe(expected)
  })
})

describe('filters and groups', () => {
  const t = card(1, 1, 'Fix Level lighting', { priority: 'high', labels: ['bug'], assignees: [{ id: 1, username: 'ann' }] })
  it.each([
    { filters: { search: 'LEVEL' }, expected: true },
    { filters: { search: 'door' }, expected: false },
    { filters: { priority: 'high' }, expected: true },
    { filters: { priority: 'low' }, expected: false },
    { filters: { label: 'bug' }, expected: true },
    { filters: { label: 'art' }, expected: false },
    { filters: { mine: true }, expected: true },
  ])('$filters → $expected', ({ filters, expected }) => {
    expect(passes(t, { ...NO_FILTERS, ...filters }, 'ann')).toBe(expected)
  })

  // Columns 1 and 2 take turns, so a column's cards do not all come together.
  const mixed = [
    card(1, 1, 'a', { priority: 'high' }),
    card(2, 2, 'b'),
    card(3, 1, 'c'),
    card(4, 2, 'd', { priority: 'high' }),
    card(5, 1, 'e', { priority: 'high' }),
    card(6, 3, 'f'),
  ]
  it.each([
    { name: 'with no filter every card', filters: {}, expected: { 1: [1, 3, 5], 2: [2, 4], 3: [6] } },
    {
      name: 'with a filter the cards that pass, and no list for a column left empty',
      filters: { priority: 'high' },
      expected: { 1: [1, 5], 2: [4] },
    },
  ])('gives each column $name, in the board order', ({ filters, expected }) => {
    const byColumn = cards_by_column(mixed, { ...NO_FILTERS, ...filters }, 'ann')
    expect(Object.fromEntries([...byColumn].map(([id, cards]) => [id, cards.map((c) => c.id)]))).toEqual(expected)
  })

  it('puts cards without assignees under "Unassigned", groups in order of their first card', () => {
    const groups = group_by_assignee([card(1, 1, 'a'), t, card(2, 1, 'b', { assignees: [{ id: 2, username: 'bob' }] }), card(3, 1, 'c')])
    expect(groups.map((g) => [g.name, g.cards.length])).toEqual([
      ['Unassigned', 2],
      ['ann', 1],
      ['bob', 1],
    ])
  })
})
