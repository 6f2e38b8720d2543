// Small pieces shared by the parts of the pending-changes panel.
import { FileMinus, FilePen, FilePlus } from 'lucide-react'
import type { MouseEvent as ReactMouseEvent } from 'react'
import type { Modifiers } from './file_tree'
import type { ChangeType } from './pending'

const TYPE_ICON: Record<ChangeType, { Icon: typeof FilePlus; colour: string }> = {
  delete: { Icon: FileMinus, colour: 'text-danger' },
  edit: { Icon: FilePen, colour: 'text-accent' },
  add: { Icon: FilePlus, colour: 'text-success' },
}

export function ChangeIcon({ type }: { type: ChangeType }) {
  const { Icon, colour } = TYPE_ICON[type]
  return <Icon aria-label={type} className={`h-4 w-4 shrink-0 ${colour}`} />
}

export const base_name = (path: string) => path.split('/').pop() ?? path
export const mods = (e: ReactMouseEvent): Modifiers => ({ shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey })

export function toggle_set<T>(set: ReadonlySet<T>, value: T): Set<T> {
  const next = new Set(set)
  if (next.has(value)) next.delete(value)
  else next.add(value)
  return next
}
