// A commit's discussion: its comments as threads, a new comment and replies.
// Loaded once when opened; afterwards it grows only by the user's own posts.
import { MessageSquare, X } from 'lucide-react'
import { useCallback, useMemo, useState } from 'react'
import { Button, ErrorBox, INPUT_CLASS, Modal, Spinner } from '../components/controls'
import { merge_by_id } from '../lib/by_id'
import { command_error_text } from '../lib/errors'
import { useLoad } from '../lib/use_load'
import { usePending, useTarget, useTargetState } from '../lib/use_target'
import { invoke_command } from '../shell/shell_api'
import { build_comment_tree, relative_time, type CommentInfo, type CommentNode } from './comment_tree'
import { short_hash } from './history_text'

export interface CommitCommentsThreadProps {
  repoId: number
  commitHash: string
  commitMessage: string
  onClose: () => void
}

export function CommitCommentsThread({ repoId, commitHash, commitMessage, onClose }: CommitCommentsThreadProps) {
  // The discussion of one commit: a reply or a post for another one is never shown here.
  const target = useTarget(repoId, commitHash)
  const fetchComments = useCallback(
    () => invoke_command('list_comments', { repoId, commitHash }).then((list) => (Array.isArray(list) ? list : [])),
    [repoId, commitHash],
  )
  const { data, loading, error, setError } = useLoad(fetchComments, { target })
  // What was posted here: the list read when the thread opened may answer
  // after a post, without it or already with it; each comment shows once.
  const [posted, setPosted] = useTargetState<CommentInfo[]>(target, [])
  const [text, setText] = useState('')
  const [replyTo, setReplyTo] = useState<number | null>(null)
  const [replyText, setReplyText] = useState('')
  // One post at a time: a second press or Enter while one runs sends nothing.
  const { pending: busy, run: once } = usePending(target)

  const comments = useMemo(() => merge_by_id(data ?? [], posted), [data, posted])
  const tree = useMemo(() => build_comment_tree(comments), [comments])

  const post = (body: string, parentId: number | null) =>
    once(async () => {
      const trimmed = body.trim()
      if (trimmed === '') return
      setError('')
      try {
        const created = await target.guard(invoke_command('create_comment', { repoId, commitHash, body: trimmed, filePath: null, parentId }))
        setPosted((list) => [...list, created])
        if (parentId === null) setText('')
        else {
          setReplyTo(null)
          setReplyText('')
        }
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  const node = (c: CommentNode) => (
    <li key={c.id} className="flex flex-col gap-1">
      <div className="rounded-md bg-page px-3 py-2">
        <p className="text-xs text-ink-3">
          <span className="font-semibold text-ink-2">{c.author_name}</span> · {relative_time(c.created_at)}
        </p>
        <p className="whitespace-pre-wrap break-words text-sm text-ink">{c.body}</p>
        <button
          type="button"
          onClick={() => {
            setReplyTo(c.id)
            setReplyText('')
          }}
          className="mt-1 text-xs text-accent hover:underline"
        >
          Reply
        </button>
      </div>
      {replyTo === c.id && (
        <div className="ml-4 flex gap-2">
          <input
            autoFocus
            className={INPUT_CLASS}
            placeholder="Write a reply…"
            value={replyText}
            onChange={(e) => setReplyText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault()
                void post(replyText, c.id)
              }
            }}
          />
          <Button className="px-3 py-1 text-xs" disabled={busy || replyText.trim() === ''} onClick={() => void post(replyText, c.id)}>
            Reply
          </Button>
          <Button
            tone="secondary"
            className="px-3 py-1 text-xs"
            onClick={() => {
              setReplyTo(null)
              setReplyText('')
            }}
          >
            Cancel
          </Button>
        </div>
      )}
      {c.children.length > 0 && <ul className="ml-4 flex flex-col gap-2 border-l-2 border-line pl-3">{c.children.map(node)}</ul>}
    </li>
  )

  return (
    <Modal
      label="Commit discussion"
      // A comment being written is not thrown away by a key.
      onEscape={text.trim() === '' && replyText.trim() === '' ? onClose : null}
      box="flex max-h-[85vh] w-full max-w-2xl flex-col overflow-hidden rounded-xl border">
        <header className="flex items-start gap-3 border-b border-line-subtle px-5 py-4">
          <MessageSquare className="mt-0.5 h-5 w-5 shrink-0 text-accent" />
          <div className="min-w-0 flex-1">
            <h2 className="truncate text-base font-semibold">{commitMessage || '(no message)'}</h2>
            <p className="font-mono text-xs text-ink-3">{short_hash(commitHash, 12)}</p>
          </div>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 text-ink-3 hover:text-ink">
            <X className="h-5 w-5" />
          </button>
        </header>
        {error !== '' && (
          <div className="px-5 pt-3">
            <ErrorBox>{error}</ErrorBox>
          </div>
        )}
        <div className="flex-1 overflow-y-auto px-5 py-4">
          {loading ? (
            <p className="flex justify-center p-4">
              <Spinner className="h-6 w-6" />
            </p>
          ) : (
            <section aria-label="Comments">
              <h3 className="mb-2 text-xs font-semibold uppercase tracking-wide text-ink-2">Comments ({comments.length})</h3>
              {comments.length === 0 ? (
                <p className="text-sm text-ink-3">No comments yet.</p>
              ) : (
                <ul className="flex flex-col gap-2">{tree.map(node)}</ul>
              )}
            </section>
          )}
        </div>
        <footer className="flex gap-2 border-t border-line-subtle px-5 py-3">
          <input
            className={INPUT_CLASS}
            placeholder="Write a comment…"
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault()
                void post(text, null)
              }
            }}
          />
          <Button disabled={busy || text.trim() === ''} onClick={() => void post(text, null)}>
            Post
          </Button>
        </footer>
    </Modal>
  )
}
