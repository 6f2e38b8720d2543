// The "Groups" tab (super admins): user groups, their members, and the
// dialogs that create, edit and delete a group.
import { Pencil, Plus, RefreshCw, Trash2, X } from 'lucide-react'
import { useCallback, useEffect, useState } from 'react'
import { Button, ErrorBox, Field, INPUT_CLASS, Spinner, TextInput } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { counted } from '../lib/format'
import { useLoad } from '../lib/use_load'
import { usePending, useTarget, useTargetState } from '../lib/use_target'
import { invoke_command } from '../shell/shell_api'
import { AdminModal, ConfirmDialog } from './AdminModal'
import { addable } from './picker'
import { LoadingRow } from './tab_parts'
import type { AdminUserInfo, GroupInfo, GroupMemberInfo } from './types'

export function GroupsTab() {
  const [groups, setGroups] = useState<GroupInfo[]>([])
  const [selected, setSelected] = useState<number | null>(null)
  // The members and the picker's choice belong to the selected group: a user
  // chosen for one group is never added to another.
  const groupTarget = useTarget(selected)
  const [activeUsers, setActiveUsers] = useState<AdminUserInfo[]>([])
  const [loading, setLoading] = useState(true)
  const [error, setError] = useState('')
  const [dialog, setDialog] = useState<{ mode: 'create' } | { mode: 'edit'; id: number } | null>(null)
  const [name, setName] = useState('')
  const [description, setDescription] = useState('')
  const [deleting, setDeleting] = useState<GroupInfo | null>(null)
  // The question shown: an answer that comes after it was left closes no question asked since.
  const question = useTarget(deleting)
  const [pick, setPick] = useTargetState(groupTarget, '')
  // A save answers for the dialog it was made from: once that is closed or
  // another is open, its reply neither closes nor empties the one shown, nor
  // selects the group it created; the list still loads again.
  const shown = useTarget(dialog)
  const { pending: busy, run: once } = usePending(shown)
  const { pending: changing, run: changeOnce } = usePending(groupTarget)

  // After a delete of the selected group nothing is selected, rather than
  // the first group taking its place unasked.
  const loadGroups = useCallback(async (pickFirst = true) => {
    setLoading(true)
    try {
      const list = await invoke_command('admin_list_groups')
      const groupList = Array.isArray(list) ? list : []
      setGroups(groupList)
      const first = groupList[0]
      if (first !== undefined && pickFirst) setSelected((id) => id ?? first.id)
    } catch (failure) {
      setError(command_error_text(failure))
    } finally {
      setLoading(false)
    }
  }, [])

  const fetchMembers = useCallback(
    async (): Promise<GroupMemberInfo[]> => {
      if (selected === null) return []
      const list = await invoke_command('admin_list_group_members', { groupId: selected })
      return Array.isArray(list) ? list : []
    },
    [selected],
  )
  // A failed member list stays on its line until another group is selected.
  const membersLoad = useLoad(fetchMembers, { target: groupTarget, clearError: false })
  const { reload: loadMembers } = membersLoad
  const members = membersLoad.shown

  useEffect(() => {
    void loadGroups()
    invoke_command('admin_list_users', { isActive: true }).then(
      (list) => Array.isArray(list) && setActiveUsers(list),
      // Only the member picker's choices: it stays empty, and the groups themselves still load and show their errors.
      () => undefined,
    )
  }, [loadGroups])

  const closeDialog = () => {
    setDialog(null)
    setName('')
    setDescription('')
  }

  const save = () =>
    once(async () => {
      if (dialog === null) return
      try {
        const desc = description === '' ? null : description
        if (dialog.mode === 'create') {
          const created = await invoke_command('admin_create_group', { name, description: desc })
          if (shown.isCurrent()) setSelected(created.id)
        } else {
          await invoke_command('admin_update_group', { groupId: dialog.id, name, description: desc })
        }
        if (shown.isCurrent()) closeDialog()
        void loadGroups()
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  // The group arrives for the dialog shown when Edit was pressed: once another
  // dialog opened or closed meanwhile, it replaces nothing.
  const openEdit = async (groupId: number) => {
    try {
      const group = await shown.guard(invoke_command('admin_get_group', { groupId }))
      setName(group.name)
      setDescription(group.description ?? '')
      setDialog({ mode: 'edit', id: groupId })
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const confirmDelete = async () => {
    if (deleting === null) return
    try {
      await invoke_command('admin_delete_group', { groupId: deleting.id })
      const wasSelected = deleting.id === selected
      if (wasSelected) setSelected(null)
      if (question.isCurrent()) setDeleting(null)
      void loadGroups(!wasSelected)
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  // One member change at a time; its outcome is dropped when another group was selected meanwhile.
  const changeMembers = (action: () => Promise<unknown>, done?: () => void) =>
    changeOnce(async () => {
      if (selected === null) return
      try {
        await groupTarget.guard(action())
        done?.()
        void loadMembers()
        void loadGroups()
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  if (loading) {
    return (
      <p className="flex justify-center p-8 text-accent">
        <Spinner className="h-6 w-6" />
      </p>
    )
  }

  const group = groups.find((g) => g.id === selected)
  const { options: candidates, choice } = addable(activeUsers, members, (u, m) => m.user_id === u.id, pick)

  return (
    <div className="flex flex-col gap-3">
      {error !== '' && <ErrorBox>{error}</ErrorBox>}
      {membersLoad.error !== '' && <ErrorBox>{membersLoad.error}</ErrorBox>}
      <div className="flex gap-4">
        <aside className="flex w-64 shrink-0 flex-col rounded-lg border border-line-subtle bg-surface">
          <div className="flex items-center gap-1 border-b border-line-subtle px-3 py-2">
            <h3 className="flex-1 text-sm font-semibold text-ink">Groups</h3>
            <button type="button" title="Refresh" aria-label="Refresh" onClick={() => void loadGroups(true)} className="rounded p-1 text-ink-3 hover:text-ink">
              <RefreshCw className="h-4 w-4" />
            </button>
            <button type="button" title="Create group" aria-label="Create group" onClick={() => setDialog({ mode: 'create' })} className="rounded p-1 text-ink-3 hover:text-ink">
              <Plus className="h-4 w-4" />
            </button>
          </div>
          {groups.length === 0 ? (
            <p className="p-4 text-sm text-ink-3">No groups yet</p>
          ) : (
            <ul aria-label="Groups">
              {groups.map((g) => (
                <li key={g.id}>
                  <button
                    type="button"
                    aria-current={g.id === selected}
                    onClick={() => setSelected(g.id)}
                    className={`flex w-full flex-col items-start px-3 py-2 text-left text-sm ${g.id === selected ? 'bg-accent/10 text-accent' : 'text-ink hover:bg-subtle'}`}
                  >
                    <span className="font-medium">{g.name}</span>
                    <span className="text-xs text-ink-3">{counted(g.member_count, 'member', 'members')}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </aside>
        <div className="flex min-w-0 flex-1 flex-col gap-3 rounded-lg border border-line-subtle bg-surface p-4">
          {group === undefined ? (
            <p className="text-sm text-ink-3">Select a group</p>
          ) : (
            <>
              <div className="flex items-center gap-2">
                <h3 className="flex-1 text-base font-semibold text-ink">{group.name} - Members</h3>
                <button type="button" title="Edit group" aria-label="Edit group" onClick={() => void openEdit(group.id)} className="rounded p-1 text-ink-3 hover:text-ink">
                  <Pencil className="h-4 w-4" />
                </button>
                <button type="button" title="Delete group" aria-label="Delete group" onClick={() => setDeleting(group)} className="rounded p-1 text-ink-3 hover:text-danger">
                  <Trash2 className="h-4 w-4" />
                </button>
              </div>
              <div className="flex gap-2">
                <select aria-label="User to add" value={choice} onChange={(e) => setPick(e.target.value)} className={INPUT_CLASS}>
                  <option value="">Select user to add...</option>
                  {candidates.map((u) => (
                    <option key={u.id} value={u.id}>
                      {u.username} ({u.email})
                    </option>
                  ))}
                </select>
                <Button
                  disabled={choice === '' || changing}
                  onClick={() =>
                    void changeMembers(
                      () => invoke_command('admin_add_group_member', { groupId: group.id, userId: parseInt(choice, 10) }),
                      () => setPick(''),
                    )
                  }
                >
                  Add
                </Button>
              </div>
              {membersLoad.loading ? (
                <LoadingRow />
              ) : members === undefined ? null : members.length === 0 ? (
                <p className="text-sm text-ink-3">No members in this group</p>
              ) : (
                <ul aria-label="Members" className="flex flex-col">
                  {members.map((m) => (
                    <li key={m.user_id} className="flex items-center gap-3 border-b border-line-subtle py-2 text-sm last:border-b-0">
                      <span className="font-medium text-ink">{m.username}</span>
                      <span className="flex-1 text-ink-3">{m.email}</span>
                      <button
                        type="button"
                        title="Remove"
                        aria-label={`Remove ${m.username}`}
                        onClick={() => void changeMembers(() => invoke_command('admin_remove_group_member', { groupId: group.id, userId: m.user_id }))}
                        className="rounded p-1 text-ink-3 hover:text-danger"
                      >
                        <X className="h-4 w-4" />
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </>
          )}
        </div>
      </div>

      <AdminModal isOpen={dialog !== null} onClose={closeDialog} title={dialog?.mode === 'edit' ? 'Edit Group' : 'Create Group'}>
        <div className="flex flex-col gap-3">
          <Field label="Name" htmlFor="group-name">
            <TextInput id="group-name" value={name} onChange={(e) => setName(e.target.value)} />
          </Field>
          <Field label="Description" htmlFor="group-description">
            <TextInput id="group-description" value={description} onChange={(e) => setDescription(e.target.value)} />
          </Field>
          <div className="flex justify-end gap-2">
            <Button tone="secondary" onClick={closeDialog}>
              Cancel
            </Button>
            {dialog?.mode === 'edit' ? (
              <Button disabled={busy} onClick={() => void save()}>
                {busy ? 'Saving...' : 'Save'}
              </Button>
            ) : (
              <Button disabled={busy || name === ''} onClick={() => void save()}>
                {busy ? 'Creating...' : 'Create'}
              </Button>
            )}
          </div>
        </div>
      </AdminModal>

      <ConfirmDialog
        isOpen={deleting !== null}
        title="Delete Group"
        message={deleting === null ? '' : `Delete group "${deleting.name}"? This will also remove all associated permissions.`}
        confirmText="Delete"
        destructive
        onConfirm={confirmDelete}
        onCancel={() => setDeleting(null)}
      />
    </div>
  )
}
