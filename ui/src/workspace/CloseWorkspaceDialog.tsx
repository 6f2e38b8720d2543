// Closing a tab: keep the local files, or delete the whole workspace folder.
import { Button } from '../components/controls'

export function CloseWorkspaceDialog({
  name,
  deleting,
  onCancel,
  onKeep,
  onDelete,
}: {
  name: string
  deleting: boolean
  onCancel: () => void
  onKeep: () => void
  onDelete: () => void
}) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4">
      <div role="dialog" aria-modal="true" aria-label="Close workspace" className="w-full max-w-md rounded-xl border border-line bg-surface p-6 text-ink shadow-2xl">
        <h2 className="mb-3 text-lg font-semibold">Close "{name}"</h2>
        <p className="text-sm text-ink-2">
          Keep the local files on disk, or delete the whole workspace folder? Deleting removes the local clone permanently; the repository
          on the server is not affected and can be cloned again.
        </p>
        <div className="mt-5 flex justify-end gap-2">
          <Button tone="secondary" disabled={deleting} onClick={onCancel}>
            Cancel
          </Button>
          <Button tone="secondary" disabled={deleting} onClick={onKeep}>
            Keep files
          </Button>
          <Button tone="danger" disabled={deleting} onClick={onDelete}>
            {deleting ? 'Deleting...' : 'Delete workspace'}
          </Button>
        </div>
      </div>
    </div>
  )
}
