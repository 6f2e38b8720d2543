// The two dialogs every tab of the administration panel uses: a modal box on a
// dimmed layer, and a yes/no question built on it.
import { X } from 'lucide-react'
import type { ReactNode } from 'react'
import { Button, Modal } from '../components/controls'
import { usePending, useTarget } from '../lib/use_target'

export function AdminModal({
  isOpen,
  onClose,
  title,
  children,
}: {
  isOpen: boolean
  onClose: () => void
  title: string
  children?: ReactNode
}) {
  if (!isOpen) return null
  return (
    <Modal label={title} onEscape={onClose} onDismiss={onClose} box="flex max-h-[90vh] w-full max-w-lg flex-col overflow-hidden rounded-xl border">
      <header className="flex items-center gap-3 border-b border-line-subtle px-5 py-3">
        <h2 className="min-w-0 flex-1 truncate text-lg font-semibold">{title}</h2>
        <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 text-ink-3 hover:text-ink">
          <X className="h-5 w-5" />
        </button>
      </header>
      <div className="overflow-y-auto p-5">{children}</div>
    </Modal>
  )
}

/**
 * A question with "Cancel" and a confirm button. It never closes itself: the
 * tab that opened it closes it by clearing the item it asks about, so a failed
 * action can leave it open with the error beside it. While the action that
 * `onConfirm` returns runs, the confirm button is disabled: one press, one call.
 */
export function ConfirmDialog({
  isOpen,
  onConfirm,
  onCancel,
  title,
  message,
  confirmText = 'Confirm',
  destructive = false,
}: {
  isOpen: boolean
  onConfirm: () => void | Promise<unknown>
  onCancel: () => void
  title: string
  message: ReactNode
  confirmText?: string
  destructive?: boolean
}) {
  // Each opening is a question of its own: an action left behind by a closed one never holds the button.
  const { pending, run } = usePending(useTarget(isOpen))
  return (
    <AdminModal isOpen={isOpen} onClose={onCancel} title={title}>
      <p className="whitespace-pre-line text-sm text-ink-2">{message}</p>
      <div className="mt-5 flex justify-end gap-2">
        <Button tone="secondary" onClick={onCancel}>
          Cancel
        </Button>
        <Button tone={destructive ? 'danger' : 'primary'} disabled={pending} onClick={() => void run(async () => onConfirm())}>
          {confirmText}
        </Button>
      </div>
    </AdminModal>
  )
}
