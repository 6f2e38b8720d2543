// The user's tasks across every repository of the account, open ones first.
import { useEffect, useState } from 'react'
import { Spinner } from '../components/controls'
import { invoke_command } from '../shell/shell_api'
import type { BoardInfo, RepositoryInfo, TaskCardInfo } from './types'

export interface MyTaskEntry {
  repoId: number
  repoName: string
  columnName: string
  done: boolean
  task: TaskCardInfo
}

/** The user's tasks of every repository, one board after the other; a failed board is skipped. */
export async function collect_my_tasks(repositories: RepositoryInfo[], user: string): Promise<MyTaskEntry[]> {
  const entries: MyTaskEntry[] = []
  for (const repo of repositories) {
    let board: BoardInfo
    try {
      board = await invoke_command('get_board', { repoId: Number(repo.id) })
    } catch {
      // A board that cannot be read adds no tasks; the other repositories' still show.
      continue
    }
    const columns = new Map(board.columns.map((c) => [c.id, c]))
    for (const task of board.tasks) {
      if (!task.assignees.some((a) => a.username === user)) continue
      const column = columns.get(task.column_id)
      entries.push({ repoId: repo.id, repoName: repo.name, columnName: column?.name ?? '', done: column?.is_done ?? false, task })
    }
  }
  return entries
}

const DOT: Record<string, string> = { urgent: 'bg-danger', high: 'bg-warning', normal: 'bg-accent', low: 'bg-ink-3' }

export function MyTasksView({
  repositories,
  user,
  onOpen,
}: {
  repositories: RepositoryInfo[]
  user: string
  onOpen: (repoId: number) => void
}) {
  const [entries, setEntries] = useState<MyTaskEntry[] | null>(null)

  useEffect(() => {
    let live = true
    setEntries(null)
    void collect_my_tasks(repositories, user).then((found) => live && setEntries(found))
    return () => {
      live = false
    }
  }, [repositories, user])

  if (entries === null) {
    return (
      <div role="status" aria-label="Loading tasks" className="flex justify-center p-10 text-accent">
        <Spinner className="h-6 w-6" />
      </div>
    )
  }
  if (entries.length === 0) return <p className="p-6 text-sm text-ink-3">No tasks assigned to you across your projects.</p>

  const open = entries.filter((e) => !e.done)
  const done = entries.filter((e) => e.done)
  const list = (title: string, items: MyTaskEntry[]) =>
    items.length > 0 && (
      <section aria-label={title} className="flex flex-col gap-1.5">
        <h3 className="text-xs font-semibold uppercase tracking-wide text-ink-2">
          {title} ({items.length})
        </h3>
        <ul className="flex flex-col gap-1">
          {items.map((e) => (
            <li key={`${e.repoId}:${e.task.id}`}>
              <button
                type="button"
                onClick={() => onOpen(e.repoId)}
                className="flex w-full items-center gap-2 rounded-md border border-line bg-surface px-3 py-2 text-left text-sm hover:border-line-strong"
              >
                <span title={e.task.priority} className={`h-2 w-2 shrink-0 rounded-full ${DOT[e.task.priority] ?? DOT.normal}`} />
                <span className="truncate font-medium text-ink">{e.task.title}</span>
                {e.task.labels.slice(0, 2).map((l) => (
                  <span key={l} className="rounded bg-subtle px-1.5 text-xs text-ink-2">
                    {l}
                  </span>
                ))}
                <span className="ml-auto shrink-0 text-xs text-ink-3">{e.columnName}</span>
                <span className="shrink-0 text-xs text-ink-3">{e.repoName}</span>
              </button>
            </li>
          ))}
        </ul>
      </section>
    )
  return (
    <div className="flex flex-col gap-5">
      {list('Open', open)}
      {list('Done', done)}
    </div>
  )
}
