// The user's pending changes: a filtered folder tree on the left, the
// changelists as cards on the right (each with its own message and check-in),
// the user's locks held in other workspaces and the other users' locks.
import { Plus } from 'lucide-react'
import { useEffect, useMemo, useState } from 'react'
import { ContextMenu, type ContextMenuItem } from '../components/ContextMenu'
import { Button, ErrorBox } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { count_text } from '../lib/format'
import { usePendingRows, useTarget } from '../lib/use_target'
import { confirm_dialog, invoke_command } from '../shell/shell_api'
import { ChangelistCard, type CommitTemplate } from './ChangelistCard'
import type { CheckinDraft } from './checkin_draft'
import type { RunOfTab } from './checkin_runs'
import { ChangelistForm, type ChangelistFields } from './ChangelistForm'
import { is_mine } from './file_tree'
import {
  changelist_groups,
  filter_pending,
  items_by_path,
  pending_filter,
  pending_summary,
  selected_per_pending_folder,
  type ChangeType,
  type PendingItem,
} from './pending'
import { toggle_set } from './pending_view'
import { OtherUsersLocks, OwnLocksElsewhere } from './PendingLocks'
import { PendingTree } from './PendingTree'
import type { KeptSelection } from './tab_store'
import type { Changelist, FileEntry, LockInfo } from './types'
import { usePendingSelection } from './usePendingSelection'

export { PENDING_ROW_HEIGHT } from './PendingTree'

export interface PendingPanelProps {
  files: readonly FileEntry[]
  locks: readonly LockInfo[]
  currentUsername: string
  deletedPaths: ReadonlySet<string>
  dismissedPaths: ReadonlySet<string>
  changelists: readonly Changelist[]
  repoId: number
  /**
   * The message being written for changelist `id`, kept by the tab: a switch
   * of view or tab, a check-in that sent nothing, the panel shown again, all
   * find it as it was left. `initial` (the changelist's description) fills one
   * not begun yet.
   */
  draftOf: (id: number, initial?: string) => CheckinDraft
  /** The files chosen, kept by the tab with the messages (none: the panel's own). */
  keptSelection?: KeptSelection
  /** True once checked in; false when it stopped before sending (the message is kept). `run`: its run of the tab, entered at its press. */
  onCheckin: (paths: string[], message: string, run?: RunOfTab | null) => Promise<boolean>
  /** A check-in pressed here that sent nothing, and why (the screen tells it on the tab). */
  onCheckinNotSent?: (why: string) => void
  /** A check-in pressed here: its run of the tab, entered at once, before the press waits. */
  onCheckinPress?: () => RunOfTab
  onRevert: (paths: string[]) => Promise<void>
  onUndoDelete: (paths: string[]) => void
  onDismiss: (paths: string[]) => void
  onRefresh: () => Promise<void> | void
  onCreateChangelist: (name: string, description: string) => Promise<unknown>
  onRenameChangelist: (id: number, name: string, description: string) => Promise<void>
  onDeleteChangelist: (id: number) => Promise<void>
  onMoveFiles: (paths: string[], changelistId: number) => Promise<void>
}

export function PendingPanel(props: PendingPanelProps) {
  const { files, deletedPaths, dismissedPaths, changelists, repoId } = props
  const sel = usePendingSelection(props.keptSelection)
  const { selection, setSelection, leaveSelection } = sel
  const [collapsedCards, setCollapsedCards] = useState<ReadonlySet<number>>(new Set())
  const [types, setTypes] = useState<ReadonlySet<ChangeType>>(new Set())
  const [nameFilter, setNameFilter] = useState('')
  const [checkingIn, setCheckingIn] = useState<number | null>(null)
  const [moveOpen, setMoveOpen] = useState<number | null>(null)
  const [newForm, setNewForm] = useState<ChangelistFields | null>(null)
  const [renameForm, setRenameForm] = useState<(ChangelistFields & { id: number }) | null>(null)
  // Each opening of a form is its own: a save that answers after its form was
  // cancelled closes no form opened since.
  const newShown = useTarget(newForm !== null)
  const renameShown = useTarget(renameForm?.id ?? null)
  const [templates, setTemplates] = useState<CommitTemplate[]>([])
  const [error, setError] = useState('')
  // One press, one call: a row's Revert, and a card's Revert, move of its
  // selected files or deletion, stay disabled until their call ends.
  const rowReverts = usePendingRows<string>()
  const cardActions = usePendingRows<number>()

  useEffect(() => {
    let current = true
    invoke_command('admin_get_templates', { repoId }).then(
      (list) => current && setTemplates(Array.isArray(list) ? list : []),
      () => current && setTemplates([]),
    )
    return () => {
      current = false
    }
  }, [repoId])

  // Found in the pass over the list that counts it for the tab bar.
  const { items, ownElsewhere } = pending_summary(files, deletedPaths, dismissedPaths)
  const byPath = items_by_path(items)
  const groups = changelist_groups(changelists, items)
  const filtered = useMemo(() => filter_pending(items, nameFilter, types), [items, nameFilter, types])
  // The tree's folder marks: the selected items below each, counted from the selection.
  const selectedBelow = useMemo(
    () => selected_per_pending_folder(selection.selected, byPath, pending_filter(nameFilter, types)),
    [selection, byPath, nameFilter, types],
  )

  const revertPaths = async (paths: string[]) => {
    setError('')
    try {
      await props.onRevert(paths)
      leaveSelection(paths)
      await props.onRefresh()
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const revertItems = async (chosen: readonly PendingItem[]) => {
    const undo = chosen.filter((i) => i.changeType === 'delete').map((i) => i.path)
    const mine = chosen.filter((i) => i.changeType !== 'delete' && is_mine(i.entry)).map((i) => i.path)
    const dismiss = chosen.filter((i) => i.changeType !== 'delete' && !is_mine(i.entry)).map((i) => i.path)
    if (undo.length > 0) props.onUndoDelete(undo)
    if (dismiss.length > 0) props.onDismiss(dismiss)
    leaveSelection([...undo, ...dismiss])
    if (mine.length > 0) await revertPaths(mine)
  }

  const selectedItems = (pool: readonly PendingItem[]) => pool.filter((i) => selection.selected.has(i.path))

  // True when the check-in succeeded: the card then drops its message.
  const checkinCard = async (id: number, pool: readonly PendingItem[], text: string, run: RunOfTab | null) => {
    const paths = selectedItems(pool).map((i) => i.path)
    const message = text.trim()
    if (paths.length === 0 || message === '') return false
    setCheckingIn(id)
    setError('')
    try {
      if (!(await props.onCheckin(paths, message, run))) return false
      leaveSelection(paths)
      return true
    } catch (failure) {
      setError(command_error_text(failure))
      return false
    } finally {
      setCheckingIn(null)
    }
  }

  const move = async (paths: string[], id: number, after: () => void) => {
    try {
      await props.onMoveFiles(paths, id)
      after()
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const createChangelist = async () => {
    if (newForm === null || newForm.name.trim() === '') return
    try {
      await props.onCreateChangelist(newForm.name.trim(), newForm.description.trim())
      if (newShown.isCurrent()) setNewForm(null)
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const saveRename = async () => {
    if (renameForm === null) return
    try {
      await props.onRenameChangelist(renameForm.id, renameForm.name.trim(), renameForm.description.trim())
      if (renameShown.isCurrent()) setRenameForm(null)
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const deleteChangelist = async (id: number) => {
    if (!(await confirm_dialog('Delete this changelist? Files will be moved back to Default.'))) return
    try {
      await props.onDeleteChangelist(id)
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const menuItems: ContextMenuItem[] = [
    {
      label: 'Revert / undo',
      disabled: selection.selected.size === 0,
      onClick: () => void revertItems([...selection.selected].map((p) => byPath.get(p)).filter((i): i is PendingItem => i !== undefined)),
    },
    // A list that already holds every chosen file is no place to move them to.
    ...groups.filter((g) => selection.selected.size === 0 || ![...selection.selected].every((path) => g.items.some((i) => i.path === path))).map((g, index) => ({
      label: `Move to "${g.changelist.name}"`,
      separatorBefore: index === 0,
      disabled: selection.selected.size === 0,
      onClick: () =>
        void move([...selection.selected], g.changelist.id, () => setSelection({ selected: new Set(), anchor: null })),
    })),
  ]

  return (
    <section aria-label="Pending changes" className="flex h-full min-h-0 flex-col gap-3 p-3">
      {error !== '' && <ErrorBox>{error}</ErrorBox>}
      <header className="flex items-center gap-3">
        <h2 className="flex-1 text-base font-semibold text-ink">My Pending Changes ({count_text(items.length)})</h2>
        <Button className="px-3 py-1.5 text-xs" onClick={() => setNewForm({ name: '', description: '' })}>
          <Plus className="h-3.5 w-3.5" /> New Changelist
        </Button>
      </header>
      <div className="grid min-h-0 flex-1 grid-cols-2 gap-3">
        <PendingTree
          itemCount={items.length}
          filtered={filtered}
          selectedBelow={selectedBelow}
          types={types}
          onTypes={setTypes}
          nameFilter={nameFilter}
          onNameFilter={setNameFilter}
          sel={sel}
        />
        {/* The scrollbar is there before the cards need it (the window's engine
            keeps no place for one that comes later): its coming moves no button
            under the pointer. Both panes are sized by the grid alone (strict
            containment): a key typed in a box of either then lays out that pane
            only, where the desktop window's engine otherwise lays out the whole
            view again at every key, and keys queue behind one another. */}
        <div className="flex min-h-0 flex-col gap-3 overflow-y-scroll pr-1 contain-strict">
          {newForm !== null && (
            <ChangelistForm
              title="New Changelist"
              nameLabel="Changelist name"
              namePlaceholder="Changelist name..."
              descriptionLabel="Changelist description"
              descriptionPlaceholder="Description (optional, becomes default commit message)..."
              submitLabel="Create"
              submitDisabled={newForm.name.trim() === ''}
              value={newForm}
              onChange={(fields) => setNewForm({ ...newForm, ...fields })}
              onSubmit={createChangelist}
              onCancel={() => setNewForm(null)}
            />
          )}
          {renameForm !== null && (
            <ChangelistForm
              title="Rename Changelist"
              nameLabel="Name"
              namePlaceholder="Name..."
              descriptionLabel="Description"
              descriptionPlaceholder="Description..."
              submitLabel="Save"
              value={renameForm}
              onChange={(fields) => setRenameForm({ ...renameForm, ...fields })}
              onSubmit={saveRename}
              onCancel={() => setRenameForm(null)}
            />
          )}
          {groups.map(({ changelist, items: group }) => {
            const id = changelist.id
            const chosen = selectedItems(group)
            return (
              <ChangelistCard
                key={id}
                changelist={changelist}
                draft={props.draftOf(id, changelist.description || undefined)}
                group={group}
                shown={filter_pending(group, nameFilter, types)}
                sel={sel}
                templates={templates}
                expanded={!collapsedCards.has(id)}
                onToggle={() => setCollapsedCards(toggle_set(collapsedCards, id))}
                checkingIn={checkingIn === id}
                moveTargets={groups.filter((g) => g.changelist.id !== id).map((g) => g.changelist)}
                moveOpen={moveOpen === id}
                onMoveMenu={() => setMoveOpen(moveOpen === id ? null : id)}
                onMoveClose={() => setMoveOpen((open) => (open === id ? null : open))}
                acting={cardActions.isPending(id)}
                onMoveChosen={(target) =>
                  void cardActions.run(id, () =>
                    move(
                      chosen.map((i) => i.path),
                      target,
                      () => {
                        leaveSelection(chosen.map((i) => i.path))
                        setMoveOpen(null)
                      },
                    ),
                  )
                }
                onRename={() => setRenameForm({ id, name: changelist.name, description: changelist.description ?? '' })}
                onDelete={() => void cardActions.run(id, () => deleteChangelist(id))}
                onRevertChosen={() => void cardActions.run(id, () => revertItems(chosen))}
                onCheckin={(message, run) => checkinCard(id, group, message, run)}
                onCheckinPress={props.onCheckinPress}
                onCheckinNotSent={(why) => {
                  setError(why)
                  props.onCheckinNotSent?.(why)
                }}
                // A drop that fails leaves the files in their card, where the user sees them still.
                onDrop={(payload) => props.onMoveFiles(payload, id).catch(() => undefined)}
                onUndoDelete={props.onUndoDelete}
                onDismiss={props.onDismiss}
                isReverting={rowReverts.isPending}
                onRevertPath={(path) => void rowReverts.run(path, () => revertPaths([path]))}
              />
            )
          })}
          {ownElsewhere.length > 0 && <OwnLocksElsewhere files={ownElsewhere} onRevert={revertPaths} />}
          <OtherUsersLocks locks={props.locks.filter((l) => !l.is_owned)} repoId={repoId} onError={setError} />
        </div>
      </div>
      {sel.menu !== null && <ContextMenu x={sel.menu.x} y={sel.menu.y} items={menuItems} onClose={sel.closeMenu} />}
    </section>
  )
}
