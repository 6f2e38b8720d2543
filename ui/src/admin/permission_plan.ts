// The folder tree of the permission editor and the plan of one "Apply": which
// folder rules of one subject are created, updated and deleted.
//
// The plan is computed whole before anything is sent, and its writes go first:
//   collapse the ticked folders over the tree of ALL the project's files
//     -> one create or update per written folder (an existing rule keeps its id)
//     -> then the deletes of the subject's rules below a written folder
// so a failure part-way never leaves the subject without its new rule, a rule
// is never deleted and then updated, and a tick made while a filter hides
// other folders never widens into a rule for folders the user did not see.

export interface FolderNode {
  name: string
  /** The segments joined by "/"; the root has the empty path. */
  path: string
  children: FolderNode[]
}

/** How many folder levels the tree shows below the root. */
const TREE_DEPTH = 2

const by_name = (a: FolderNode, b: FolderNode) => a.name.localeCompare(b.name)

/** The folders of `paths` down to two levels, children sorted by name. */
export function build_folder_tree(paths: readonly string[]): FolderNode {
  const root: FolderNode = { name: '', path: '', children: [] }
  for (const path of paths) {
    const segments = path.split('/')
    let node = root
    for (let i = 0; i < Math.min(segments.length - 1, TREE_DEPTH); i++) {
      const name = segments[i] ?? ''
      let child = node.children.find((c) => c.name === name)
      if (child === undefined) {
        child = { name, path: segments.slice(0, i + 1).join('/'), children: [] }
        node.children.push(child)
      }
      node = child
    }
  }
  const sort = (node: FolderNode) => {
    node.children.sort(by_name)
    node.children.forEach(sort)
  }
  sort(root)
  return root
}

/** Every folder of the tree but the root, parents before their children. */
export function all_folders(tree: FolderNode): string[] {
  const out: string[] = []
  const walk = (node: FolderNode) => {
    for (const child of node.children) {
      out.push(child.path)
      walk(child)
    }
  }
  walk(tree)
  return out
}

/** The folder itself and every folder below it, at all levels. */
export function folder_and_below(node: FolderNode): string[] {
  return [node.path, ...all_folders(node)]
}

/** The folder a rule's pattern grants ("" for "/**"), or null for any other pattern. */
export function folder_of_pattern(pattern: string): string | null {
  if (pattern === '/**') return ''
  return pattern.endsWith('/**') ? pattern.slice(0, -3) : null
}

export function pattern_of_folder(folder: string): string {
  return `${folder}/**`
}

/** The number of segments of a folder path; 0 for the root. */
export function folder_depth(folder: string): number {
  return folder === '' ? 0 : folder.split('/').length
}

/** True when `inner` lies strictly below `outer` ("" is above every folder). */
export function is_below(inner: string, outer: string): boolean {
  if (inner === outer) return false
  return outer === '' || inner.startsWith(`${outer}/`)
}

/**
 * Bottom up, a folder whose child folders are all in the set replaces them.
 * The result lists the remaining folders in tree order (parents first). A
 * ticked path that is not in the tree is dropped: no file of the project
 * lies in it any more, so a rule for it was not what the user saw.
 */
export function collapse_selection(tree: FolderNode, selection: ReadonlySet<string>): string[] {
  const set = new Set(selection)
  const walk = (node: FolderNode) => {
    node.children.forEach(walk)
    if (node.children.length > 0 && node.children.every((c) => set.has(c.path))) {
      for (const c of node.children) set.delete(c.path)
      set.add(node.path)
    }
  }
  walk(tree)
  return ['', ...all_folders(tree)].filter((f) => set.has(f))
}

export type Subject = { kind: 'group'; id: number } | { kind: 'user'; id: number }

/** A rule as the editor reads it from the server. */
export interface RuleOfSubject {
  id: number
  user_id: number | null
  group_id: number | null
  path_pattern: string
}

export function rule_belongs_to<R extends RuleOfSubject>(rule: R, subject: Subject): boolean {
  return subject.kind === 'group' ? rule.group_id === subject.id : rule.user_id === subject.id
}

/** Folder to the subject's rule for exactly that folder; a later rule wins. */
export function folder_rule_map<R extends RuleOfSubject>(rules: readonly R[], subject: Subject): Map<string, R> {
  const map = new Map<string, R>()
  for (const rule of rules) {
    if (!rule_belongs_to(rule, subject)) continue
    const folder = folder_of_pattern(rule.path_pattern)
    if (folder !== null) map.set(folder, rule)
  }
  return map
}

export type PlannedWrite =
  | { kind: 'update'; folder: string; permId: number; pathPattern: string; permissionLevel: string; priority: number }
  | {
      kind: 'create'
      folder: string
      userId: number | null
      groupId: number | null
      username: string | null
      pathPattern: string
      permissionLevel: string
      priority: number
    }

export interface PermissionPlan {
  /** The folders that get a rule, after the collapse. */
  folders: string[]
  /** Creates and updates, in tree order: sent first. */
  writes: PlannedWrite[]
  /** Ids of the subject's folder rules below a written folder: sent last. */
  deletes: number[]
}

export interface PlanInput {
  /** The tree of all the project's files, whatever the filter shows. */
  tree: FolderNode
  selection: ReadonlySet<string>
  subject: Subject
  /** Every rule of the project; only the subject's are touched. */
  rules: readonly RuleOfSubject[]
  level: string
  /** The user list of the editor: a listed user is granted by name. */
  users: ReadonlyArray<{ id: number; username: string }>
}

export function plan_permission_apply({ tree, selection, subject, rules, level, users }: PlanInput): PermissionPlan {
  const folders = collapse_selection(tree, selection)
  const written = new Set(folders)
  const existing = folder_rule_map(rules, subject)
  const listed = subject.kind === 'user' ? users.find((u) => u.id === subject.id) : undefined

  const writes: PlannedWrite[] = folders.map((folder) => {
    const pathPattern = folder === '' ? '/**' : pattern_of_folder(folder)
    const priority = folder_depth(folder)
    const rule = existing.get(folder)
    if (rule !== undefined) return { kind: 'update', folder, permId: rule.id, pathPattern, permissionLevel: level, priority }
    const who =
      subject.kind === 'group'
        ? { userId: null, groupId: subject.id, username: null }
        : listed !== undefined
          ? { userId: null, groupId: null, username: listed.username }
          : { userId: subject.id, groupId: null, username: null }
    return { kind: 'create', folder, ...who, pathPattern, permissionLevel: level, priority }
  })

  // A folder of the tree below a written one that the user left unticked
  // keeps its own rules and those below it: the tick was not meant for it.
  const ticked = new Set([...selection, ...folders])
  const treeFolders = all_folders(tree)
  const kept_apart = (folder: string, outer: string) =>
    treeFolders.some((f) => is_below(f, outer) && !ticked.has(f) && (f === folder || is_below(folder, f)))

  const deletes: number[] = []
  for (const rule of rules) {
    if (!rule_belongs_to(rule, subject)) continue
    const folder = folder_of_pattern(rule.path_pattern)
    if (folder === null || written.has(folder)) continue
    if (folders.some((outer) => is_below(folder, outer) && !kept_apart(folder, outer))) deletes.push(rule.id)
  }
  return { folders, writes, deletes }
}
