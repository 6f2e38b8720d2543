// Links one file of the workspace to a task of the repository's board: a new
// task named after the file, or an existing one picked from a searchable list.
import { Plus, X } from 'lucide-react'
import { useEffect, useState } from 'react'
import { Button, ErrorText, INPUT_CLASS, Modal, Spinner } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { useTarget } from '../lib/use_target'
import type { TaskCardInfo } from '../production/types'
import { invoke_command } from '../shell/shell_api'

export interface AddToTaskDialogProps {
  repoId: number
  filePath: string
  onClose: () => void
  onLinked?: () => void
}

export function AddToTaskDialog({ repoId, filePath, onClose, onLinked }: AddToTaskDialogProps) {
  const [tasks, setTasks] = useState<TaskCardInfo[]>([])
  const [loading, setLoading] = useState(true)
  const [title, setTitle] = useState(() => filePath.slice(filePath.lastIndexOf('/') + 1))
  const [search, setSearch] = useState('')
  const [error, setError] = useState('')
  const [busy, setBusy] = useState(false)
  // A link that answers after the dialog was closed closes no dialog opened since.
  const view = useTarget()

  useEffect(() => {
    let live = true
    setLoading(true)
    invoke_command('get_board', { repoId })
      .then(
        (board) => live && setTasks(board.tasks),
        () => live && setTasks([]),
      )
      .finally(() => live && setLoading(false))
    return () => {
      live = false
    }
  }, [repoId])

  const linkTo = async (taskId: number) => {
    await invoke_command('add_task_link', { repoId, taskId, filePath })
    onLinked?.()
    if (view.isCurrent()) onClose()
  }

  const run = async (work: () => Promise<void>) => {
    setBusy(true)
    setError('')
    try {
      await work()
    } catch (failure) {
      setError(command_error_text(failure))
      setBusy(false)
    }
  }

  const create = () => {
    const name = title.trim()
    if (name === '') return
    void run(async () => {
      const task = await invoke_command('create_task', { repoId, title: name })
      await linkTo(task.id)
    })
  }

  const needle = search.toLowerCase()
  const matches = tasks.filter((t) => needle === '' || t.title.toLowerCase().includes(needle))

  return (
    <Modal label="Add to task" onEscape={onClose} onDismiss={onClose} box="flex w-full max-w-md flex-col gap-4 rounded-xl border p-5">
        <header className="flex items-start gap-2">
          <div className="min-w-0 flex-1">
            <h2 className="text-base font-semibold">Add to task</h2>
            <p className="truncate font-mono text-xs text-ink-3" title={filePath}>
              {filePath}
            </p>
          </div>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 text-ink-3 hover:text-ink">
            <X aria-hidden className="h-4 w-4" />
          </button>
        </header>
        {error && <p className="text-sm text-danger"><ErrorText text={error} /></p>}
        <section className="flex flex-col gap-2">
          <span className="text-xs font-medium uppercase tracking-wide text-ink-2">Create a new task</span>
          <div className="flex gap-2">
            <input aria-label="New task title" className={INPUT_CLASS} value={title} onChange={(e) => setTitle(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && !busy && create()} />
            <Button disabled={busy} onClick={create} className="shrink-0">
              <Plus aria-hidden className="h-4 w-4" /> Create &amp; link
            </Button>
          </div>
        </section>
        <section className="flex flex-col gap-2">
          <span className="text-xs font-medium uppercase tracking-wide text-ink-2">…or link to an existing task</span>
          <input type="search" aria-label="Search tasks" className={INPUT_CLASS} placeholder="Search tasks…" value={search} onChange={(e) => setSearch(e.target.value)} />
          <div className="flex max-h-60 flex-col gap-1 overflow-y-auto">
            {loading ? (
              <Spinner />
            ) : matches.length === 0 ? (
              <p className="text-sm text-ink-3">No tasks.</p>
            ) : (
              matches.map((t) => (
                <button key={t.id} type="button" disabled={busy} onClick={() => void run(() => linkTo(t.id))} className="rounded-md border border-line px-3 py-1.5 text-left text-sm hover:border-accent disabled:opacity-50">
                  {t.title}
                </button>
              ))
            )}
          </div>
        </section>
    </Modal>
  )
}
