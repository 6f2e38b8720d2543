// Closing a tab: keep the local files, or delete the whole workspace folder,
// told what of the user's work that is not checked in the deletion loses.
import { Button, ErrorBox, Modal, Spinner } from '../components/controls'
import { files_count } from '../lib/format'
import { short_list } from './pending'
import type { ClosingTab } from './useWorkspaceTabs'

/**
 * `question`: its tab's name, the files whose work there is not checked in
 * (null while the folder is looked at; the deletion waits for the look), why
 * the look failed (what the tab knew is said instead), and why a deletion
 * failed (or was refused), told where the user answers.
 */
export function CloseWorkspaceDialog({
  question,
  deleting,
  onCancel,
  onKeep,
  onDelete,
}: {
  question: ClosingTab
  deleting: boolean
  onCancel: () => void
  onKeep: () => void
  onDelete: () => void
}) {
  const { name, work, lookFailed, deleteFailed } = question
  const lost = work ?? []
  const { names, more } = short_list(lost.map((w) => w.path))
  const what = new Map(lost.map((w) => [w.path, w.what]))
  let status
  if (work === null)
    status = (
      <>
        <Spinner className="h-3 w-3" /> Looking for work not checked in…
      </>
    )
  else if (lost.length > 0) status = `${files_count(lost.length)} here ${lost.length === 1 ? 'holds' : 'hold'} work that is not checked in; deleting loses it:`
  else if (lookFailed === '') status = 'No file here holds work that is not checked in.'
  else status = null
  return (
    // Wide enough for the deletion's text beside the other two on one line.
    <Modal label="Close workspace" onEscape={deleting ? null : onCancel} wide>
      <h2 className="mb-3 text-lg font-semibold">Close "{name}"</h2>
      <p className="text-sm text-ink-2">
        Keep the local files on disk, or delete the whole workspace folder? Deleting removes the local clone permanently; the repository on
        the server is not affected and can be cloned again.
      </p>
      {deleteFailed !== '' && (
        <div className="mt-3">
          <ErrorBox>{deleteFailed}</ErrorBox>
        </div>
      )}
      {/* Of one height whatever the look finds: the buttons below stay where the pointer aims. */}
      <div className="mt-3 flex h-36 flex-col gap-1">
        {lookFailed !== '' && (
          <p role="alert" className="text-xs text-danger">
            Could not look at the folder for work not checked in ({lookFailed}); files changed there are lost with it.
          </p>
        )}
        {status !== null && (
          <p role="status" className={`flex items-center gap-1.5 text-xs ${lost.length > 0 ? 'text-danger' : 'text-ink-3'}`}>
            {status}
          </p>
        )}
        {lost.length > 0 && (
          <ul aria-label="Work not checked in" className="min-h-0 flex-1 overflow-y-auto rounded border border-line-subtle bg-page p-2 font-mono text-xs text-ink">
            {names.map((path) => (
              <li key={path} className="truncate" title={path}>
                {path} <span className="text-ink-3">— {what.get(path)}</span>
              </li>
            ))}
            {more > 0 && <li className="text-ink-3">and {more} more</li>}
          </ul>
        )}
      </div>
      {/* The deletion on its own side (drawn there, last in the keys' order): its text grows with what it loses, and moves no other button. */}
      <div className="mt-5 flex flex-row-reverse justify-between gap-2 whitespace-nowrap">
        <div className="flex gap-2">
          <Button tone="secondary" disabled={deleting} onClick={onCancel}>
            Cancel
          </Button>
          <Button tone="secondary" disabled={deleting} onClick={onKeep}>
            Keep files
          </Button>
        </div>
        <Button tone="danger" disabled={deleting || work === null} onClick={onDelete}>
          {deleting ? 'Deleting...' : lost.length > 0 ? `Delete with ${files_count(lost.length)} not checked in` : 'Delete workspace'}
        </Button>
      </div>
    </Modal>
  )
}
