// The "Users" tab: the server's accounts with a search and a role filter.
// Every administrator may create accounts; only a super admin edits, resets
// passwords, deactivates and reactivates them.
import { KeyRound, Pencil, Plus, RefreshCw, UserCheck, UserX } from 'lucide-react'
import { useCallback, useState } from 'react'
import { Button, ErrorBox, Field, INPUT_CLASS, Spinner, TextInput } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { useLoad } from '../lib/use_load'
import { usePending, usePendingRows, useTarget } from '../lib/use_target'
import { invoke_command } from '../shell/shell_api'
import { AdminModal, ConfirmDialog } from './AdminModal'
import { role_options, RoleBadge } from './badges'
import type { AdminUserInfo } from './types'

const MIN_PASSWORD = 8

type Dialog =
  | { kind: 'none' }
  | { kind: 'create' }
  | { kind: 'edit'; user: AdminUserInfo }
  | { kind: 'reset'; user: AdminUserInfo }
  | { kind: 'deactivate'; user: AdminUserInfo }

// A role the list does not know shows as no choice; left so, the user's own
// role is sent back unchanged.
function RoleSelect({ id, value, onChange }: { id: string; value: string; onChange: (v: string) => void }) {
  const known = role_options.some((r) => r.value === value)
  return (
    <select id={id} value={known ? value : ''} onChange={(e) => onChange(e.target.value)} className={INPUT_CLASS}>
      {!known && <option value="" disabled hidden />}
      {role_options.map((r) => (
        <option key={r.value} value={r.value}>
          {r.label}
        </option>
      ))}
    </select>
  )
}

export function UsersTab({ isSuperAdmin }: { isSuperAdmin: boolean }) {
  const [search, setSearch] = useState('')
  const [roleFilter, setRoleFilter] = useState('')
  const [dialog, setDialog] = useState<Dialog>({ kind: 'none' })
  const [form, setForm] = useState({ username: '', email: '', password: '', role: 'user', active: true, newPassword: '' })
  const reactivating = usePendingRows<number>()
  // A dialog's call answers for that dialog: once it is closed or another is
  // open, its reply neither closes nor fills the dialog shown, nor shows its
  // error there; the list is loaded again all the same when the call went through.
  const shown = useTarget(dialog)
  const { pending: busy, run: once } = usePending(shown)

  // The filter and the search take effect at the next load, never as typed:
  // each load asks with the values they had when it was asked for, and the
  // reply of a load asked before a newer one is dropped.
  const [query, setQuery] = useState({ role: '', search: '' })
  const fetch = useCallback(
    () => invoke_command('admin_list_users', { role: query.role || null, search: query.search || null }),
    [query],
  )
  const load = useLoad(fetch)
  const { data, loading, error, setError } = load
  const users = Array.isArray(data) ? data : []
  // The same filter again is a refresh, which keeps the rows shown until its
  // reply; another filter is a new list, which starts empty.
  const reload = () => {
    if (query.role === roleFilter && query.search === search) void load.reload()
    else setQuery({ role: roleFilter, search })
  }

  const field = (key: keyof typeof form) => (value: string | boolean) => setForm((f) => ({ ...f, [key]: value }))
  const close = () => setDialog({ kind: 'none' })

  const run = (action: () => Promise<unknown>, after: () => void, changesList = true) =>
    once(async () => {
      setError('')
      try {
        await action()
      } catch (failure) {
        if (shown.isCurrent()) setError(command_error_text(failure))
        return
      }
      if (changesList) reload()
      if (!shown.isCurrent()) return
      close()
      after()
    })

  const create = () =>
    run(
      () => invoke_command('admin_create_user', { username: form.username, email: form.email, password: form.password, role: form.role }),
      () => setForm((f) => ({ ...f, username: '', email: '', password: '', role: 'user' })),
    )

  const saveEdit = (user: AdminUserInfo) =>
    run(
      () => invoke_command('admin_update_user', { userId: user.id, email: form.email || null, role: form.role || null, isActive: form.active }),
      () => undefined,
    )

  const resetPassword = (user: AdminUserInfo) =>
    run(
      () => invoke_command('admin_reset_password', { userId: user.id, newPassword: form.newPassword }),
      () => setForm((f) => ({ ...f, newPassword: '' })),
      false,
    )

  const deactivate = (user: AdminUserInfo) =>
    run(
      () => invoke_command('admin_delete_user', { userId: user.id }),
      () => undefined,
    )

  const reactivate = (user: AdminUserInfo) =>
    reactivating.run(user.id, async () => {
      setError('')
      try {
        await invoke_command('admin_update_user', { userId: user.id, email: null, role: null, isActive: true })
        reload()
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  const dialogError = error !== '' && dialog.kind !== 'none' && <ErrorBox>{error}</ErrorBox>

  return (
    <div className="flex flex-col gap-3">
      {error !== '' && (
        <div className="flex items-center gap-2">
          <div className="flex-1">
            <ErrorBox>{error}</ErrorBox>
          </div>
          <Button tone="secondary" className="px-3 py-1.5" onClick={() => setError('')}>
            Dismiss
          </Button>
        </div>
      )}
      <div className="flex flex-wrap items-center gap-2">
        <input
          aria-label="Search users"
          placeholder="Search users..."
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && reload()}
          className={`${INPUT_CLASS} max-w-xs`}
        />
        <select aria-label="Role filter" value={roleFilter} onChange={(e) => setRoleFilter(e.target.value)} className={`${INPUT_CLASS} max-w-[12rem]`}>
          <option value="">All Roles</option>
          {role_options.map((r) => (
            <option key={r.value} value={r.value}>
              {r.label}
            </option>
          ))}
        </select>
        <Button tone="secondary" className="px-2 py-1.5" title="Refresh" aria-label="Refresh" onClick={reload}>
          <RefreshCw className="h-4 w-4" />
        </Button>
        <Button
          className="ml-auto px-3 py-1.5"
          onClick={() => {
            setForm((f) => ({ ...f, username: '', email: '', password: '', role: 'user' }))
            setDialog({ kind: 'create' })
          }}
        >
          <Plus className="h-4 w-4" /> Create User
        </Button>
      </div>

      {loading ? (
        <p className="flex justify-center p-8 text-accent">
          <Spinner className="h-6 w-6" />
        </p>
      ) : (
        <table className="w-full overflow-hidden rounded-lg border border-line-subtle text-sm">
          <thead className="bg-subtle text-left text-xs uppercase tracking-wide text-ink-2">
            <tr>
              <th className="px-3 py-2">Username</th>
              <th className="px-3 py-2">Email</th>
              <th className="px-3 py-2">Role</th>
              <th className="px-3 py-2">Status</th>
              <th className="px-3 py-2">Last Login</th>
              <th className="px-3 py-2">Actions</th>
            </tr>
          </thead>
          <tbody>
            {users.map((u) => (
              <tr key={u.id} aria-label={u.username} className="border-t border-line-subtle bg-surface">
                <td className="px-3 py-2 font-medium text-ink">{u.username}</td>
                <td className="px-3 py-2 text-ink-2">{u.email}</td>
                <td className="px-3 py-2">
                  <RoleBadge role={u.role} />
                </td>
                <td className="px-3 py-2">
                  <span className="flex items-center gap-1.5 text-ink-2">
                    <span className={`h-2 w-2 rounded-full ${u.is_active ? 'bg-success' : 'bg-danger'}`} />
                    {u.is_active ? 'Active' : 'Inactive'}
                  </span>
                </td>
                <td className="px-3 py-2 text-ink-2">{u.last_login_at ? new Date(u.last_login_at).toLocaleDateString() : 'Never'}</td>
                <td className="px-3 py-2">
                  {isSuperAdmin && (
                    <span className="flex items-center gap-1">
                      <button
                        type="button"
                        title="Edit"
                        aria-label="Edit"
                        onClick={() => {
                          setForm((f) => ({ ...f, email: u.email, role: u.role, active: u.is_active }))
                          setDialog({ kind: 'edit', user: u })
                        }}
                        className="rounded p-1 text-ink-3 hover:text-ink"
                      >
                        <Pencil className="h-4 w-4" />
                      </button>
                      <button
                        type="button"
                        title="Reset Password"
                        aria-label="Reset Password"
                        onClick={() => {
                          setForm((f) => ({ ...f, newPassword: '' }))
                          setDialog({ kind: 'reset', user: u })
                        }}
                        className="rounded p-1 text-ink-3 hover:text-ink"
                      >
                        <KeyRound className="h-4 w-4" />
                      </button>
                      {u.is_active ? (
                        <button
                          type="button"
                          title="Deactivate"
                          aria-label="Deactivate"
                          onClick={() => setDialog({ kind: 'deactivate', user: u })}
                          className="rounded p-1 text-ink-3 hover:text-danger"
                        >
                          <UserX className="h-4 w-4" />
                        </button>
                      ) : (
                        <button
                          type="button"
                          title="Reactivate"
                          aria-label="Reactivate"
                          disabled={reactivating.isPending(u.id)}
                          onClick={() => void reactivate(u)}
                          className="rounded p-1 text-ink-3 hover:text-success disabled:opacity-50"
                        >
                          {reactivating.isPending(u.id) ? <Spinner /> : <UserCheck className="h-4 w-4" />}
                        </button>
                      )}
                    </span>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}

      <AdminModal isOpen={dialog.kind === 'create'} onClose={close} title="Create User">
        <div className="flex flex-col gap-3">
          {dialogError}
          <Field label="Username" htmlFor="new-username">
            <TextInput id="new-username" value={form.username} onChange={(e) => field('username')(e.target.value)} />
          </Field>
          <Field label="Email" htmlFor="new-email">
            <TextInput id="new-email" type="email" value={form.email} onChange={(e) => field('email')(e.target.value)} />
          </Field>
          <Field label="Password" htmlFor="new-password">
            <TextInput id="new-password" type="password" value={form.password} onChange={(e) => field('password')(e.target.value)} />
          </Field>
          <Field label="Role" htmlFor="new-role">
            <RoleSelect id="new-role" value={form.role} onChange={field('role')} />
          </Field>
          <div className="flex justify-end gap-2">
            <Button tone="secondary" onClick={close}>
              Cancel
            </Button>
            <Button disabled={busy} onClick={() => void create()}>
              {busy ? 'Creating...' : 'Create'}
            </Button>
          </div>
        </div>
      </AdminModal>

      {dialog.kind === 'edit' && (
        <AdminModal isOpen onClose={close} title={`Edit User: ${dialog.user.username}`}>
          <div className="flex flex-col gap-3">
            {dialogError}
            <Field label="Email" htmlFor="edit-email">
              <TextInput id="edit-email" type="email" value={form.email} onChange={(e) => field('email')(e.target.value)} />
            </Field>
            <Field label="Role" htmlFor="edit-role">
              <RoleSelect id="edit-role" value={form.role} onChange={field('role')} />
            </Field>
            <label className="flex items-center gap-2 text-sm text-ink">
              <input type="checkbox" checked={form.active} onChange={(e) => field('active')(e.target.checked)} />
              Active
            </label>
            <div className="flex justify-end gap-2">
              <Button tone="secondary" onClick={close}>
                Cancel
              </Button>
              <Button disabled={busy} onClick={() => void saveEdit(dialog.user)}>
                {busy ? 'Saving...' : 'Save'}
              </Button>
            </div>
          </div>
        </AdminModal>
      )}

      {dialog.kind === 'reset' && (
        <AdminModal isOpen onClose={close} title={`Reset Password: ${dialog.user.username}`}>
          <div className="flex flex-col gap-3">
            {dialogError}
            <Field label="New Password" htmlFor="reset-password">
              <TextInput
                id="reset-password"
                type="password"
                placeholder="Min 8 characters"
                value={form.newPassword}
                onChange={(e) => field('newPassword')(e.target.value)}
              />
            </Field>
            <div className="flex justify-end gap-2">
              <Button tone="secondary" onClick={close}>
                Cancel
              </Button>
              <Button disabled={busy || form.newPassword.length < MIN_PASSWORD} onClick={() => void resetPassword(dialog.user)}>
                {busy ? 'Resetting...' : 'Reset Password'}
              </Button>
            </div>
          </div>
        </AdminModal>
      )}

      <ConfirmDialog
        isOpen={dialog.kind === 'deactivate'}
        title="Deactivate User"
        message={
          dialog.kind === 'deactivate'
            ? `Deactivate "${dialog.user.username}"? This releases all their locks and signs them out. You can reactivate them later from the Users list.`
            : ''
        }
        confirmText="Deactivate"
        destructive
        onConfirm={() => (dialog.kind === 'deactivate' ? deactivate(dialog.user) : undefined)}
        onCancel={close}
      />
    </div>
  )
}
