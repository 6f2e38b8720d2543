// Closing a tab: keep the local files, or delete the whole workspace folder.
import { Button, Modal } from '../components/controls'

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
    <Modal label="Close workspace" onEscape={deleting ? null : onCancel}>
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
    </Modal>
  )
}
