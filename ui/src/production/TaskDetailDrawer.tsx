// One task of the board read and edited. The form's fields wait for "Save";
// assignees, links, attachments, the cover and comments take effect on the
// server at once, and every changed card goes back to the board.
import { File as FileIcon, ImageIcon, Link2, Plus, Send, Star, Trash2, Unlink, X } from 'lucide-react'
import { useEffect, useLayoutEffect, useRef, useState } from 'react'
import { Button, ErrorText, INPUT_CLASS, Modal, Spinner } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { merge_by_id } from '../lib/by_id'
import { usePending, usePendingRows, useTarget } from '../lib/use_target'
import { confirm_dialog, invoke_command } from '../shell/shell_api'
import { image_url, release_url } from './board'
import type { AttachmentInfo, TaskCardInfo, TaskColumnInfo, TaskCommentInfo, TaskUser } from './types'

export const DRAWER_PRIORITIES = ['low', 'normal', 'high', 'urgent'] as const

export interface TaskDetailDrawerProps {
  repoId: number
  task: TaskCardInfo
  columns: TaskColumnInfo[]
  user: string
  canManage: boolean
  onClose: () => void
  onSaved: (task: TaskCardInfo) => void
  onDeleted: (taskId: number) => void
}

/** The labels typed as one text: split at commas, trimmed, empty pieces dropped. */
export function parse_labels(text: string): string[] {
  return text
    .split(',')
    .map((l) => l.trim())
    .filter((l) => l !== '')
}

export function TaskDetailDrawer({ repoId, task, columns, user, canManage, onClose, onSaved, onDeleted }: TaskDetailDrawerProps) {
  const taskId = task.id
  const [title, setTitle] = useState(task.title)
  const [description, setDescription] = useState(task.description)
  const [priority, setPriority] = useState(task.priority)
  const [labels, setLabels] = useState(task.labels.join(', '))
  const [columnId, setColumnId] = useState(task.column_id)
  const [assignees, setAssignees] = useState<TaskUser[]>(task.assignees)
  const [links, setLinks] = useState<string[]>(task.asset_links)
  const [due, setDue] = useState((task.due_date ?? '').slice(0, 10))
  const [linkText, setLinkText] = useState('')
  const [comments, setComments] = useState<TaskCommentInfo[]>([])
  const [commentText, setCommentText] = useState('')
  // Each comment sent: the one it adds above the box pushes the box down,
  // and the body scrolls to keep it in view, before the frame is drawn.
  const [sent, setSent] = useState(0)
  const commentBox = useRef<HTMLDivElement>(null)
  useLayoutEffect(() => {
    if (sent > 0) commentBox.current?.scrollIntoView({ block: 'nearest' })
  }, [sent])
  const [users, setUsers] = useState<TaskUser[]>([])
  const [attachments, setAttachments] = useState<AttachmentInfo[]>([])
  const [images, setImages] = useState<Map<number, string>>(() => new Map())
  const imagesRef = useRef(images)
  imagesRef.current = images
  const { pending: busy, run: once } = usePending()
  const { pending: commenting, run: commentOnce } = usePending()
  // One cover change at a time: the cover shown is the one the server set last.
  const { pending: covering, run: coverOnce } = usePending()
  // One assignee change at a time: each sends the whole list, so the list
  // shown is the one the server set last.
  const { pending: assigning, run: assignOnce } = usePending()
  const unlinking = usePendingRows<string>()
  const deleting = usePendingRows<number>()
  const [error, setError] = useState('')
  const chooser = useRef<HTMLInputElement | null>(null)
  const attachmentsGeneration = useRef(0)
  // The drawer shown: an image that answers after it closed makes no preview,
  // and a save or deletion that answers then closes no drawer opened since.
  const view = useTarget()
  // The card as last reported, so that successive cover changes build on each other.
  const current = useRef(task)
  current.current = task

  // A list read when the drawer opened is what the server held then: a
  // comment sent or a file uploaded before its reply came stays after it.
  useEffect(() => {
    let live = true
    invoke_command('list_task_comments', { repoId, taskId }).then((r) => live && setComments((shown) => merge_by_id(r, shown)), () => {})
    invoke_command('list_assignable_users', { repoId }).then((r) => live && setUsers(r), () => {})
    invoke_command('list_task_attachments', { repoId, taskId }).then((r) => live && setAttachments((shown) => merge_by_id(r, shown)), () => {})
    return () => {
      live = false
    }
  }, [repoId, taskId])

  useEffect(() => {
    const generation = ++attachmentsGeneration.current
    for (const att of attachments) {
      if (!att.mime.startsWith('image/') || imagesRef.current.has(att.id)) continue
      view.guard(invoke_command('get_attachment_content', { repoId, attId: att.id })).then(
        (bytes) => {
          if (generation !== attachmentsGeneration.current || imagesRef.current.has(att.id)) return
          const url = image_url(bytes, att.mime)
          if (url === null) return
          const next = new Map(imagesRef.current)
          next.set(att.id, url)
          imagesRef.current = next
          setImages(next)
        },
        () => {},
      )
    }
  }, [attachments, repoId, view])

  useEffect(
    () => () => {
      for (const url of imagesRef.current.values()) release_url(url)
    },
    [],
  )

  const report = (card: TaskCardInfo) => {
    current.current = card
    onSaved(card)
  }

  const upload = async (files: FileList | null) => {
    const file = files?.[0]
    if (chooser.current) chooser.current.value = ''
    if (file === undefined) return
    setError('')
    try {
      const data = Array.from(new Uint8Array(await file.arrayBuffer()))
      const att = await invoke_command('upload_task_attachment', {
        repoId,
        taskId,
        filename: file.name,
        mime: file.type || 'application/octet-stream',
        data,
      })
      setAttachments((list) => merge_by_id(list, [att]))
      if (att.is_cover) report({ ...current.current, cover_attachment_id: att.id })
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const makeCover = (att: AttachmentInfo) =>
    coverOnce(async () => {
      try {
        await invoke_command('set_attachment_cover', { repoId, attId: att.id })
        setAttachments((list) => list.map((a) => ({ ...a, is_cover: a.id === att.id })))
        report({ ...current.current, cover_attachment_id: att.id })
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  const deleteAttachment = async (att: AttachmentInfo) => {
    if (!(await confirm_dialog(`Delete attachment "${att.filename}"?`))) return
    try {
      await invoke_command('delete_attachment', { repoId, attId: att.id })
      setAttachments((list) => list.filter((a) => a.id !== att.id))
      const url = imagesRef.current.get(att.id)
      if (url !== undefined) {
        release_url(url)
        const next = new Map(imagesRef.current)
        next.delete(att.id)
        imagesRef.current = next
        setImages(next)
      }
      if (att.is_cover) report({ ...current.current, cover_attachment_id: null })
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const toggleAssignee = (u: TaskUser) =>
    assignOnce(async () => {
      const previous = assignees
      const next = previous.some((a) => a.id === u.id) ? previous.filter((a) => a.id !== u.id) : [...previous, { id: u.id, username: u.username }]
      setAssignees(next)
      try {
        const card = await invoke_command('set_task_assignees', { repoId, taskId, userIds: next.map((a) => a.id) })
        setAssignees(card.assignees)
        report(card)
      } catch (failure) {
        setError(command_error_text(failure))
        setAssignees(previous)
      }
    })

  const link = async (command: 'add_task_link' | 'remove_task_link', filePath: string) => {
    try {
      const card = await invoke_command(command, { repoId, taskId, filePath })
      setLinks(card.asset_links)
      report(card)
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const addLink = () => {
    const path = linkText.trim()
    setLinkText('')
    if (path !== '') void link('add_task_link', path)
  }

  // One comment per press: Enter or Send while one is sent sends nothing.
  const sendComment = () =>
    commentOnce(async () => {
      const body = commentText.trim()
      if (body === '') return
      try {
        const comment = await invoke_command('add_task_comment', { repoId, taskId, body })
        setComments((list) => merge_by_id(list, [comment]))
        setCommentText('')
        setSent((n) => n + 1)
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  const save = () =>
    once(async () => {
      setError('')
      try {
        const card = await invoke_command('update_task', {
          repoId,
          taskId,
          title: title.trim(),
          description,
          priority,
          labels: parse_labels(labels),
          columnId,
          ...(due !== '' ? { dueDate: `${due}T12:00:00Z` } : {}),
          clearDueDate: due === '',
        })
        onSaved(card)
        if (view.isCurrent()) onClose()
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  // Deleting a task loses its comments and attachments: it asks first.
  const deleteTask = () =>
    once(async () => {
      if (!(await confirm_dialog(`Delete task "${task.title}"?`))) return
      try {
        await invoke_command('delete_task', { repoId, taskId })
        onDeleted(taskId)
        if (view.isCurrent()) onClose()
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  const isAssigned = (u: TaskUser) => assignees.some((a) => a.id === u.id)
  const choices = users.filter((u) => canManage || u.username === user || isAssigned(u))
  const label = 'text-xs font-medium uppercase tracking-wide text-ink-2'

  return (
    <Modal label={`Task #${task.id}`} onEscape={onClose} place="side" onDismiss={onClose} box="flex h-full w-full max-w-xl flex-col overflow-hidden border-l">
        {/* Header and buttons stay in view however short the window; the body between them scrolls. */}
        <header className="flex shrink-0 items-center justify-between border-b border-line px-5 py-3">
          <h2 className="text-base font-semibold">
            {task.origin === 'request' ? 'Request' : 'Task'} #{task.id}
          </h2>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 text-ink-3 hover:text-ink">
            <X aria-hidden className="h-5 w-5" />
          </button>
        </header>

        <div data-testid="task-body" className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-5 py-4">
          {error && (
            <p role="alert" className="text-sm text-danger">
              <ErrorText text={error} />
            </p>
          )}
          <input aria-label="Title" className={`${INPUT_CLASS} text-base font-semibold`} value={title} onChange={(e) => setTitle(e.target.value)} />
          <div className="grid grid-cols-3 gap-3">
            <label className="flex flex-col gap-1">
              <span className={label}>Column</span>
              <select className={INPUT_CLASS} value={columnId} onChange={(e) => setColumnId(Number(e.target.value))}>
                {columns.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name}
                  </option>
                ))}
              </select>
            </label>
            <label className="flex flex-col gap-1">
              <span className={label}>Priority</span>
              <select className={INPUT_CLASS} value={priority} onChange={(e) => setPriority(e.target.value)}>
                {DRAWER_PRIORITIES.map((p) => (
                  <option key={p} value={p}>
                    {p}
                  </option>
                ))}
              </select>
            </label>
            <label className="flex flex-col gap-1">
              <span className={label}>Due date</span>
              <span className="relative">
                <input
                  type="date"
                  aria-label="Due date"
                  data-empty={due === '' ? '' : undefined}
                  className={`peer ${INPUT_CLASS}`}
                  value={due}
                  onChange={(e) => setDue(e.target.value)}
                />
                {due === '' && (
                  <span aria-hidden className="pointer-events-none absolute inset-y-0 left-3 flex items-center text-sm text-ink-3 peer-focus:hidden">
                    No due date
                  </span>
                )}
              </span>
            </label>
          </div>
          <label className="flex flex-col gap-1">
            <span className={label}>Labels (comma-separated)</span>
            <input className={INPUT_CLASS} placeholder="art, bug, blueprint…" value={labels} onChange={(e) => setLabels(e.target.value)} />
          </label>
          <label className="flex flex-col gap-1">
            <span className={label}>Description</span>
            <textarea rows={4} className={`${INPUT_CLASS} resize-y`} value={description} onChange={(e) => setDescription(e.target.value)} />
          </label>

          <section aria-label="Assignees" className="flex flex-col gap-1.5">
            <span className={label}>Assignees</span>
            <div className="flex flex-wrap gap-1.5">
              {choices.map((u) => (
                <button
                  key={u.id}
                  type="button"
                  aria-pressed={isAssigned(u)}
                  disabled={assigning || (!canManage && u.username !== user)}
                  onClick={() => void toggleAssignee(u)}
                  className={`rounded-full border px-2.5 py-0.5 text-xs disabled:cursor-not-allowed ${
                    isAssigned(u) ? 'border-accent bg-accent/15 text-ink' : 'border-line text-ink-2 hover:border-line-strong'
                  }`}
                >
                  {u.username}
                </button>
              ))}
            </div>
          </section>

          <section aria-label="Linked assets" className="flex flex-col gap-1.5">
            <span className={label}>Linked assets</span>
            {links.length === 0 ? (
              <p className="text-sm text-ink-3">No linked assets.</p>
            ) : (
              <ul className="flex flex-col gap-1">
                {links.map((path) => (
                  <li key={path} className="flex items-center gap-2 font-mono text-xs">
                    <span className="truncate">{path}</span>
                    <button
                      type="button"
                      title="Unlink"
                      aria-label={`Unlink ${path}`}
                      disabled={unlinking.isPending(path)}
                      onClick={() => void unlinking.run(path, () => link('remove_task_link', path))}
                      className="ml-auto text-ink-3 hover:text-danger disabled:opacity-50"
                    >
                      <Unlink aria-hidden className="h-3.5 w-3.5" />
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <div className="flex gap-2">
              <input
                aria-label="Path to link"
                className={INPUT_CLASS}
                placeholder="Path to link, e.g. Content/Maps/Foo.umap"
                value={linkText}
                onChange={(e) => setLinkText(e.target.value)}
                onKeyDown={(e) => e.key === 'Enter' && addLink()}
              />
              <Button tone="secondary" onClick={addLink}>
                <Link2 aria-hidden className="h-4 w-4" />
                Link
              </Button>
            </div>
            {task.commit_links.length > 0 && (
              <ul className="flex flex-wrap gap-1.5">
                {task.commit_links.map((c) => (
                  <li key={c} className="rounded bg-subtle px-1.5 font-mono text-xs text-ink-2">
                    {c.slice(0, 10)}
                  </li>
                ))}
              </ul>
            )}
          </section>

          <section aria-label="Attachments" className="flex flex-col gap-1.5">
            <div className="flex items-center justify-between">
              <span className={label}>Attachments &amp; cover</span>
              <Button tone="secondary" className="px-2 py-1 text-xs" onClick={() => chooser.current?.click()}>
                <Plus aria-hidden className="h-3.5 w-3.5" />
                Add file
              </Button>
              <input ref={chooser} type="file" aria-label="Attachment file" className="hidden" onChange={(e) => void upload(e.target.files)} />
            </div>
            {attachments.length === 0 ? (
              <p className="text-sm text-ink-3">No attachments. Add an image to use it as the card cover.</p>
            ) : (
              <ul className="grid grid-cols-3 gap-2">
                {attachments.map((att) => {
                  const src = images.get(att.id)
                  const isImage = att.mime.startsWith('image/')
                  return (
                    <li
                      key={att.id}
                      aria-label={att.filename}
                      className={`flex flex-col overflow-hidden rounded-md border ${att.is_cover ? 'border-accent' : 'border-line'}`}
                    >
                      <div className="flex h-20 items-center justify-center bg-page">
                        {src !== undefined ? (
                          <img src={src} alt={att.filename} className="h-full w-full object-cover" />
                        ) : isImage ? (
                          <ImageIcon aria-hidden className="h-6 w-6 text-ink-3" />
                        ) : (
                          <FileIcon aria-hidden className="h-6 w-6 text-ink-3" />
                        )}
                      </div>
                      <div className="flex items-center gap-1 px-1.5 py-1 text-xs">
                        <span className="truncate" title={att.filename}>
                          {att.filename}
                        </span>
                        {isImage && (
                          <button
                            type="button"
                            title={att.is_cover ? 'Cover' : 'Set as cover'}
                            disabled={covering}
                            onClick={() => void makeCover(att)}
                            className={`ml-auto disabled:opacity-50 ${att.is_cover ? 'text-accent' : 'text-ink-3 hover:text-ink'}`}
                          >
                            <Star aria-hidden className="h-3.5 w-3.5" />
                          </button>
                        )}
                        <button
                          type="button"
                          title="Delete"
                          disabled={deleting.isPending(att.id)}
                          onClick={() => void deleting.run(att.id, () => deleteAttachment(att))}
                          className={`${isImage ? '' : 'ml-auto'} text-ink-3 hover:text-danger disabled:opacity-50`}
                        >
                          <Trash2 aria-hidden className="h-3.5 w-3.5" />
                        </button>
                      </div>
                    </li>
                  )
                })}
              </ul>
            )}
          </section>

          <section aria-label="Comments" className="flex flex-col gap-1.5">
            <span className={label}>Comments</span>
            {comments.length === 0 ? (
              <p className="text-sm text-ink-3">No comments yet.</p>
            ) : (
              <ul className="flex flex-col gap-2">
                {comments.map((c) => (
                  <li key={c.id} className="rounded-md bg-page px-3 py-2 text-sm">
                    <p className="text-xs font-semibold text-ink-2">{c.author_name}</p>
                    <p className="whitespace-pre-wrap">{c.body}</p>
                  </li>
                ))}
              </ul>
            )}
            <div ref={commentBox} className="flex gap-2">
              <input
                aria-label="Comment"
                className={INPUT_CLASS}
                placeholder="Add a comment…"
                value={commentText}
                onChange={(e) => setCommentText(e.target.value)}
                onKeyDown={(e) => e.key === 'Enter' && void sendComment()}
              />
              <Button tone="secondary" aria-label="Send" disabled={commenting} onClick={() => void sendComment()}>
                <Send aria-hidden className="h-4 w-4" />
              </Button>
            </div>
          </section>
        </div>

        <footer className="flex shrink-0 items-center gap-2 border-t border-line px-5 py-3">
          <Button tone="danger" disabled={busy} onClick={() => void deleteTask()}>
            <Trash2 aria-hidden className="h-4 w-4" />
            Delete
          </Button>
          <div className="ml-auto flex gap-2">
            <Button tone="secondary" onClick={onClose}>
              Cancel
            </Button>
            <Button disabled={busy} onClick={() => void save()}>
              {busy && <Spinner />}
              Save
            </Button>
          </div>
        </footer>
    </Modal>
  )
}
