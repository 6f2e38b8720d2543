import { describe, expect, it } from 'vitest'
import { all_folders, build_folder_tree, collapse_selection, plan_permission_apply, type RuleOfSubject, type Subject } from './permission_plan'

const FILES = [
  'Content/Maps/Level01.umap',
  'Content/Maps/Sub/Deep/Far.umap',
  'Content/Props/Crate.uasset',
  'Config/DefaultGame.ini',
  'Source/Game/Game.cpp',
  'Source/Game.Build.cs',
  'README.md',
]
const TREE = build_folder_tree(FILES)

const ART: Subject = { kind: 'group', id: 7 }
const ANN: Subject = { kind: 'user', id: 3 }
const USERS = [{ id: 3, username: 'ann' }]

const rule = (id: number, path_pattern: string, who: Partial<RuleOfSubject> = { group_id: 7 }): RuleOfSubject => ({
  id,
  user_id: null,
  group_id: null,
  path_pattern,
  ...who,
})

describe('build_folder_tree', () => {
  it('keeps two folder levels, sorted by name, parents before children', () => {
    expect(all_folders(TREE)).toEqual(['Config', 'Content', 'Content/Maps', 'Content/Props', 'Source', 'Source/Game'])
  })
})

describe('collapse_selection', () => {
  it.each([
    { name: 'every top folder becomes the root', ticked: all_folders(TREE), want: [''] },
    { name: 'a folder and all its sub-folders become that folder', ticked: ['Content', 'Content/Maps', 'Content/Props'], want: ['Content'] },
    { name: 'all sub-folders without their parent become the parent', ticked: ['Content/Maps', 'Content/Props'], want: ['Content'] },
    { name: 'a folder with one sub-folder unticked stays nested', ticked: ['Content', 'Content/Maps'], want: ['Content', 'Content/Maps'] },
    { name: 'a folder without sub-folders stays itself', ticked: ['Config'], want: ['Config'] },
    { name: 'a ticked folder no file lies in any more is dropped', ticked: ['Config', 'Gone'], want: ['Config'] },
  ])('$name', ({ ticked, want }) => {
    expect(collapse_selection(TREE, new Set(ticked))).toEqual(want)
  })
})

describe('plan_permission_apply', () => {
  const other = rule(90, 'Content/Maps/**', { group_id: 8 })
  const cases: Array<{
    name: string
    ticked: string[]
    subject?: Subject
    rules: RuleOfSubject[]
    tree?: ReturnType<typeof build_folder_tree>
    writes: Array<Record<string, unknown>>
    deletes: number[]
  }> = [
    {
      name: 'every top folder: one root rule at priority 0, the group\'s other folder rules deleted, a file-type rule kept',
      ticked: all_folders(TREE),
      rules: [rule(1, 'Content/**'), rule(2, 'Source/Game/**'), rule(3, 'Content/*.uasset'), other],
      writes: [{ kind: 'create', pathPattern: '/**', priority: 0, groupId: 7, userId: null, username: null }],
      deletes: [1, 2],
    },
    {
      name: 'a top folder with its sub-folders: that folder at priority 1, its sub-rules deleted, other subjects untouched',
      ticked: ['Content', 'Content/Maps', 'Content/Props'],
      rules: [rule(1, 'Content/Maps/**'), rule(2, 'Content/Maps/Sub/Deep/**'), rule(4, 'Config/**'), other],
      writes: [{ kind: 'create', pathPattern: 'Content/**', priority: 1 }],
      deletes: [1, 2],
    },
    {
      name: 'a folder that has the subject\'s rule is updated by its id, not given a second rule',
      ticked: ['Content/Props'],
      rules: [rule(5, 'Content/Props/**'), rule(6, 'Content/Props/**'), other],
      writes: [{ kind: 'update', permId: 6, pathPattern: 'Content/Props/**', priority: 2 }],
      deletes: [],
    },
    {
      name: 'a nested selection updates the inner folder\'s rule and never deletes it; an unticked sibling keeps its rule',
      ticked: ['Content', 'Content/Maps'],
      rules: [rule(1, 'Content/Maps/**'), rule(2, 'Content/Maps/Sub/**'), rule(3, 'Content/Props/**')],
      writes: [
        { kind: 'create', pathPattern: 'Content/**', priority: 1 },
        { kind: 'update', permId: 1, pathPattern: 'Content/Maps/**', priority: 2 },
      ],
      deletes: [2],
    },
    {
      name: 'a listed user is granted by name',
      ticked: ['Config'],
      subject: ANN,
      rules: [rule(1, 'Config/**')],
      writes: [{ kind: 'create', pathPattern: 'Config/**', username: 'ann', userId: null, groupId: null }],
      deletes: [],
    },
    {
      name: 'a user missing from the list is granted by id',
      ticked: ['Config'],
      subject: { kind: 'user', id: 44 },
      rules: [rule(1, 'Source/**', { user_id: 44 })],
      writes: [{ kind: 'create', pathPattern: 'Config/**', username: null, userId: 44, groupId: null }],
      deletes: [],
    },
    {
      name: 'one top folder holding every file but top-level ones becomes the root rule',
      ticked: ['Content', 'Content/Maps'],
      tree: build_folder_tree(['Content/Maps/A.umap', 'README.md']),
      rules: [rule(1, 'Content/Maps/**')],
      writes: [{ kind: 'create', pathPattern: '/**', priority: 0 }],
      deletes: [1],
    },
  ]
  it.each(cases)('$name', ({ ticked, subject = ART, rules, tree = TREE, writes, deletes }) => {
    const plan = plan_permission_apply({ tree, selection: new Set(ticked), subject, rules, level: 'read', users: USERS })
    expect(plan.writes).toHaveLength(writes.length)
    writes.forEach((want, i) => expect(plan.writes[i]).toMatchObject({ permissionLevel: 'read', ...want }))
    expect(plan.deletes).toEqual(deletes)
  })

  it('with a filter on, ticking the one visible top folder grants that folder, never the whole project', () => {
    // The filter "Content" leaves only the Content folder in the tree the user ticks in.
    const visible = build_folder_tree(FILES.filter((f) => f.toLowerCase().includes('content')))
    const ticked = new Set(['Content', ...all_folders(visible).filter((f) => f.startsWith('Content/'))])
    expect(collapse_selection(visible, ticked)).toEqual(['']) // what the shown tree alone would write
    const plan = plan_permission_apply({ tree: TREE, selection: ticked, subject: ART, rules: [rule(4, 'Config/**')], level: 'write', users: [] })
    expect(plan.writes.map((w) => w.pathPattern)).toEqual(['Content/**'])
    expect(plan.deletes).toEqual([])
  })
})
