// A commit's comments as threads, and the age of a comment.

export interface CommentInfo {
  id: number
  parent_id?: number | null
  author_name: string
  body: string
  created_at: string
}

export interface CommentNode extends CommentInfo {
  children: CommentNode[]
}

/**
 * Replies under their parents, in creation order at every level (a stable
 * sort, so equal times keep the order received). A reply whose parent is not
 * in the list stands at the top level.
 */
export function build_comment_tree(comments: readonly CommentInfo[]): CommentNode[] {
  const nodes = new Map<number, CommentNode>()
  for (const c of comments) nodes.set(c.id, { ...c, children: [] })
  const parentOf = (c: CommentInfo) => (c.parent_id !== null && c.parent_id !== undefined ? nodes.get(c.parent_id) : undefined)
  // Comments whose parents lead back to themselves would hang under each
  // other and never show: they stand at the top instead.
  const loops = (c: CommentInfo) => {
    const seen = new Set<number>()
    for (let p = parentOf(c); p !== undefined; p = parentOf(p)) {
      if (p.id === c.id) return true
      if (seen.has(p.id)) return false
      seen.add(p.id)
    }
    return false
  }
  const roots: CommentNode[] = []
  for (const c of comments) {
    const node = nodes.get(c.id) as CommentNode
    const parent = parentOf(c)
    if (parent !== undefined && !loops(c)) parent.children.push(node)
    else roots.push(node)
  }
  const sort = (list: CommentNode[]) => {
    list.sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0))
    for (const n of list) sort(n.children)
  }
  sort(roots)
  return roots
}

/** "now", "5m ago", "3h ago", or the local date-time after a day. */
export function relative_time(createdAt: string, now: number = Date.now()): string {
  const then = new Date(createdAt).getTime()
  if (Number.isNaN(then)) return createdAt
  const seconds = (now - then) / 1000
  if (seconds < 60) return 'now'
  if (seconds < 3600) return `${String(Math.floor(seconds / 60))}m ago`
  if (seconds < 86_400) return `${String(Math.floor(seconds / 3600))}h ago`
  return new Date(then).toLocaleString()
}
