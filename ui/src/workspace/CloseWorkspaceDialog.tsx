// Closing a tab: keep the local files, or delete the whole workspace folder.
// A deletion that failed (refused while a check-in runs there) is told in
// the question, which stays to be cancelled or answered again.
import { Button, ErrorBox, Modal } from '../components/controls'

export function CloseWorkspaceDialog({
  name,
  deleting,
  error,
  onCancel,
  onKeep,
  onDelete,
}: {
  name: string
  deleting: boolean
  error?: string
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
        {error !== undefined && (
          <div className="mt-3">
            <ErrorBox>{error}</ErrorBox>
          </div>
        )}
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
