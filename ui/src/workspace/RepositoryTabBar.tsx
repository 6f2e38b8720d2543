// The row of open workspaces: switch, close, rename by double click, and "+".
import { Plus, X } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import { COUNT_PILL, Spinner } from '../components/controls'
import { count_text } from '../lib/format'

export interface TabView {
  id: string
  name: string
  pendingCount: number
  isUploading: boolean
  accountColor?: string
  accountTitle?: string
  /** The workspace's folder: tabs of one repository share a name, never a folder. */
  folder?: string
}

function TabName({ name, onRename }: { name: string; onRename: (name: string) => void }) {
  const [editing, setEditing] = useState(false)
  const [text, setText] = useState(name)
  const field = useRef<HTMLInputElement>(null)
  const done = useRef(false)

  useEffect(() => {
    if (editing) field.current?.select()
  }, [editing])

  const finish = (commit: boolean) => {
    if (done.current) return
    done.current = true
    setEditing(false)
    const trimmed = text.trim()
    if (commit && trimmed !== '') onRename(trimmed)
  }

  if (editing)
    return (
      <input
        ref={field}
        aria-label="Workspace name"
        autoFocus
        value={text}
        onChange={(e) => setText(e.target.value)}
        onClick={(e) => e.stopPropagation()}
        onBlur={() => finish(true)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') finish(true)
          else if (e.key === 'Escape') finish(false)
        }}
        className="w-36 rounded border border-accent bg-page px-1 text-sm text-ink focus:outline-none"
      />
    )
  return (
    <span
      className="max-w-[150px] truncate"
      onDoubleClick={(e) => {
        e.stopPropagation()
        done.current = false
        setText(name)
        setEditing(true)
      }}
    >
      {name}
    </span>
  )
}

export function RepositoryTabBar({
  tabs,
  activeId,
  onSwitch,
  onClose,
  onAdd,
  onRename,
}: {
  tabs: readonly TabView[]
  activeId: string | null
  onSwitch: (id: string) => void
  onClose: (id: string) => void
  onAdd: () => void
  onRename: (id: string, name: string) => void
}) {
  return (
    <div role="tablist" aria-label="Repositories" className="flex items-end gap-1 overflow-x-auto border-b border-line-subtle bg-surface px-2 pt-2">
      {tabs.map((tab) => {
        const active = tab.id === activeId
        return (
          <div
            key={tab.id}
            role="tab"
            aria-selected={active}
            data-testid="repository-tab"
            title={tab.folder}
            onClick={() => onSwitch(tab.id)}
            className={`group relative flex shrink-0 cursor-pointer items-center gap-2 rounded-t-md border border-b-0 px-3 py-1.5 text-sm ${
              active ? 'border-line bg-page text-ink shadow-sm' : 'border-transparent text-ink-3 opacity-80 hover:bg-subtle hover:text-ink-2'
            }`}
          >
            {tab.accountColor !== undefined && (
              <span
                data-testid="account-dot"
                title={tab.accountTitle}
                className="h-2 w-2 shrink-0 rounded-full"
                style={{ backgroundColor: tab.accountColor }}
              />
            )}
            <TabName name={tab.name} onRename={(name) => onRename(tab.id, name)} />
            {/* On the tab's corner, over its border: a count that comes, goes
                or grows moves none of the tabs after it. The space parts it
                from the name in the tab's text ("Alpha 1,200"). */}
            {tab.pendingCount > 0 && ' '}
            {tab.pendingCount > 0 && (
              <span
                data-testid="pending-pill"
                className={`pointer-events-none absolute -right-1.5 -top-2 rounded-full px-1.5 text-[10px] font-semibold leading-4 ${COUNT_PILL}`}
              >
                {count_text(tab.pendingCount)}
              </span>
            )}
            {tab.isUploading && <Spinner className="h-3 w-3 text-accent" />}
            <button
              type="button"
              aria-label={`Close ${tab.name}`}
              onClick={(e) => {
                e.stopPropagation()
                onClose(tab.id)
              }}
              className="rounded p-0.5 text-ink-3 hover:bg-subtle hover:text-danger"
            >
              <X className="h-3 w-3" />
            </button>
          </div>
        )
      })}
      <button
        type="button"
        title="Open repository"
        aria-label="Open repository"
        onClick={onAdd}
        className="mb-1 shrink-0 rounded p-1.5 text-ink-3 hover:bg-subtle hover:text-accent"
      >
        <Plus className="h-4 w-4" />
      </button>
    </div>
  )
}
