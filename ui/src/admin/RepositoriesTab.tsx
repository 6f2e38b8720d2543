// Every repository of the server, active or not: create, rename and describe,
// deactivate (files and data are kept) and restore; and per active repository
// the Discord address the server posts each check-in to. Every change makes
// the panel reload its list of projects.
import { AlertTriangle, Bell, Check, FolderGit2, Pencil, Plus, RotateCcw, Trash2 } from 'lucide-react'
import { useCallback, useEffect, useState } from 'react'
import { Button, ErrorBox, ErrorText, Field, INPUT_CLASS, Spinner } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { date_or_raw } from '../lib/format'
import { invoke_command } from '../shell/shell_api'
import { AdminModal, ConfirmDialog } from './AdminModal'
import { CELL, LoadingRow, RefreshButton, TABLE_CLASS, TableHead } from './tab_parts'
import type { AdminRepoInfo } from './types'
import { useLoad } from '../lib/use_load'
import { usePending, useTarget } from '../lib/use_target'

export const DISCORD_PLACEHOLDER = 'https://discord.com/api/webhooks/...'

type Result = { ok: boolean; text: string } | null

function NotificationsDialog({ repo, onClose, onLoadError }: { repo: AdminRepoInfo; onClose: () => void; onLoadError: (text: string) => void }) {
  // Mounted once per opening (keyed by the repository): an empty field until
  // the stored address arrives, and no save before it, which would blank it.
  const fetch = useCallback(() => invoke_command('admin_get_notifications', { repoId: repo.id }), [repo.id])
  const stored = useLoad(fetch)
  const [typed, setTyped] = useState<string | null>(null)
  const url = typed ?? stored.shown?.discord_webhook_url ?? ''
  const [saving, setSaving] = useState(false)
  const [testing, setTesting] = useState(false)
  const [result, setResult] = useState<Result>(null)
  // Without the stored address, only an address typed in full may replace it.
  const canSave = stored.shown !== undefined || (stored.error !== '' && url.trim() !== '')

  useEffect(() => {
    if (stored.error !== '') onLoadError(stored.error)
  }, [stored.error, onLoadError])

  const save = async (id: number) => {
    setSaving(true)
    setResult(null)
    try {
      const trimmed = url.trim()
      await invoke_command('admin_update_notifications', { repoId: id, discordWebhookUrl: trimmed === '' ? null : trimmed })
      setResult({ ok: true, text: 'Saved' })
    } catch (failure) {
      setResult({ ok: false, text: command_error_text(failure) })
    } finally {
      setSaving(false)
    }
  }

  // The server posts to the address it has stored, not to an unsaved edit.
  const test = async (id: number) => {
    setTesting(true)
    setResult(null)
    try {
      const text = await invoke_command('admin_test_discord_webhook', { repoId: id })
      setResult({ ok: true, text: String(text) })
    } catch (failure) {
      setResult({ ok: false, text: command_error_text(failure) })
    } finally {
      setTesting(false)
    }
  }

  return (
    <AdminModal isOpen onClose={onClose} title={`Notifications — ${repo.name}`}>
      <div className="flex flex-col gap-4">
        <Field label="Discord Webhook URL" htmlFor="discord-url" hint="A message will be sent to this Discord channel on every checkin. Leave empty to disable.">
          <input
            id="discord-url"
            className={`${INPUT_CLASS} font-mono`}
            placeholder={DISCORD_PLACEHOLDER}
            value={url}
            readOnly={stored.loading}
            onChange={(e) => {
              setTyped(e.target.value)
              setResult(null)
            }}
          />
        </Field>
        {result && (
          <p role="status" className={`flex items-center gap-1.5 text-sm ${result.ok ? 'text-success' : 'text-danger'}`}>
            {result.ok ? <Check className="h-4 w-4" /> : <AlertTriangle className="h-4 w-4" />}
            <ErrorText text={result.text} />
          </p>
        )}
        <div className="flex items-center gap-2">
          <Button tone="secondary" disabled={testing || url.trim() === ''} onClick={() => void test(repo.id)}>
            {testing && <Spinner />} Test
          </Button>
          <span className="flex-1" />
          <Button tone="secondary" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={saving || !canSave} onClick={() => void save(repo.id)}>
            {saving && <Spinner />} Save
          </Button>
        </div>
      </div>
    </AdminModal>
  )
}

export function RepositoriesTab({ onReposChanged }: { onReposChanged: () => void }) {
  const fetch = useCallback(() => invoke_command('admin_list_repositories', { includeInactive: true }), [])
  const { data, loading, error, setError, reload } = useLoad(fetch)
  const [creating, setCreating] = useState(false)
  const [editing, setEditing] = useState<AdminRepoInfo | null>(null)
  const [deactivating, setDeactivating] = useState<AdminRepoInfo | null>(null)
  const [notifying, setNotifying] = useState<AdminRepoInfo | null>(null)
  const [name, setName] = useState('')
  const [description, setDescription] = useState('')
  // A change answers for the dialog it was made from: once that is closed or
  // another is open, its reply no longer closes or empties the one shown.
  const shown = useTarget(creating, editing, deactivating)
  const { pending: busy, run: once } = usePending(shown)
  // A restore, pressed from the list, belongs to no dialog.
  const { pending: restoring, run: restoreOnce } = usePending()
  const repos = data ?? []

  const reloadAfterChange = async () => {
    if (await reload()) onReposChanged()
  }

  /** Runs a change; on success `after` closes what it must (while its dialog is shown) and the list reloads. */
  const change = (work: () => Promise<unknown>, after: () => void) =>
    once(async () => {
      try {
        await work()
      } catch (failure) {
        setError(command_error_text(failure))
        return
      }
      if (shown.isCurrent()) after()
      await reloadAfterChange()
    })

  const submit = () => {
    const trimmedName = name.trim()
    const text = description.trim()
    const desc = text === '' ? null : text
    const close = () => {
      setCreating(false)
      setEditing(null)
      setName('')
      setDescription('')
    }
    if (editing) void change(() => invoke_command('admin_update_repository', { repoId: editing.id, name: trimmedName, description: desc }), close)
    else void change(() => invoke_command('admin_create_repository', { name: trimmedName, description: desc }), close)
  }

  const formOpen = creating || editing !== null
  const active = repos.filter((r) => r.is_active).length
  if (loading)
    return (
      <div className="flex flex-col gap-4">
        <LoadingRow />
      </div>
    )
  return (
    <div className="flex flex-col gap-4">
      {error !== '' && <ErrorBox>{error}</ErrorBox>}
      <div className="flex items-center gap-3">
        <h2 className="flex-1 text-lg font-semibold text-ink">Repositories ({active} active)</h2>
        <RefreshButton loading={loading} onClick={() => void reload()} />
        <Button
          onClick={() => {
            setName('')
            setDescription('')
            setCreating(true)
          }}
        >
          <Plus className="h-4 w-4" /> Create Repository
        </Button>
      </div>
      {repos.length === 0 ? (
        <div className="flex flex-col items-center gap-2 rounded-lg border border-line-subtle bg-surface p-10 text-center">
          <FolderGit2 className="h-10 w-10 text-ink-3" />
          <p className="font-semibold text-ink">No repositories</p>
          <p className="text-sm text-ink-3">Create your first repository to get started.</p>
        </div>
      ) : (
        <table className={TABLE_CLASS}>
          <TableHead titles={['Name', 'Description', 'Status', 'Created', 'Actions']} />
          <tbody>
            {repos.map((r) => (
              <tr key={r.id} aria-label={r.name} className={r.is_active ? '' : 'opacity-50'}>
                <td className={`${CELL} font-medium`}>{r.name}</td>
                <td className={CELL}>{r.description ? r.description : <em className="text-ink-3">No description</em>}</td>
                <td className={CELL}>
                  {r.is_active ? (
                    <span className="rounded-full bg-success/15 px-2 py-0.5 text-xs text-success">Active</span>
                  ) : (
                    <span className="rounded-full bg-danger/15 px-2 py-0.5 text-xs text-danger">Inactive</span>
                  )}
                </td>
                <td className={`${CELL} text-ink-2`}>{date_or_raw(r.created_at)}</td>
                <td className={CELL}>
                  {r.is_active ? (
                    <span className="flex gap-1">
                      <button type="button" title="Notifications" aria-label={`Notifications ${r.name}`} onClick={() => setNotifying(r)} className="rounded p-1 text-ink-3 hover:text-ink">
                        <Bell className="h-4 w-4" />
                      </button>
                      <button
                        type="button"
                        title="Edit"
                        aria-label={`Edit ${r.name}`}
                        onClick={() => {
                          setName(r.name)
                          setDescription(r.description ?? '')
                          setEditing(r)
                        }}
                        className="rounded p-1 text-ink-3 hover:text-ink"
                      >
                        <Pencil className="h-4 w-4" />
                      </button>
                      <button type="button" title="Delete" aria-label={`Delete ${r.name}`} onClick={() => setDeactivating(r)} className="rounded p-1 text-ink-3 hover:text-danger">
                        <Trash2 className="h-4 w-4" />
                      </button>
                    </span>
                  ) : (
                    <Button tone="secondary" className="px-2 py-1 text-xs" disabled={restoring} onClick={() => void restoreOnce(() => change(() => invoke_command('admin_restore_repository', { repoId: r.id }), () => undefined))}>
                      <RotateCcw className="h-3.5 w-3.5" /> Restore
                    </Button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <AdminModal
        isOpen={formOpen}
        onClose={() => {
          setCreating(false)
          setEditing(null)
        }}
        title={editing ? 'Edit Repository' : 'Create Repository'}
      >
        <form
          className="flex flex-col gap-4"
          onSubmit={(e) => {
            e.preventDefault()
            if (name.trim() !== '' && !busy) submit()
          }}
        >
          <Field label="Name" htmlFor="repo-name">
            <input id="repo-name" autoFocus className={INPUT_CLASS} placeholder={editing ? undefined : 'my-project'} value={name} onChange={(e) => setName(e.target.value)} />
          </Field>
          <Field label="Description (optional)" htmlFor="repo-description">
            <input
              id="repo-description"
              className={INPUT_CLASS}
              placeholder="A description for this repository"
              value={description}
              onChange={(e) => setDescription(e.target.value)}
            />
          </Field>
          <div className="flex justify-end gap-2">
            <Button
              tone="secondary"
              onClick={() => {
                setCreating(false)
                setEditing(null)
              }}
            >
              Cancel
            </Button>
            <Button type="submit" disabled={name.trim() === '' || busy}>
              {busy && <Spinner />} {editing ? 'Save' : 'Create'}
            </Button>
          </div>
        </form>
      </AdminModal>
      <ConfirmDialog
        isOpen={deactivating !== null}
        title="Delete Repository"
        message={deactivating ? `Are you sure you want to deactivate "${deactivating.name}"? Files and data will be preserved. You can restore it later.` : ''}
        confirmText="Delete"
        destructive
        onConfirm={() => {
          const r = deactivating
          return r ? change(() => invoke_command('admin_delete_repository', { repoId: r.id }), () => setDeactivating(null)) : undefined
        }}
        onCancel={() => setDeactivating(null)}
      />
      {notifying && <NotificationsDialog key={notifying.id} repo={notifying} onClose={() => setNotifying(null)} onLoadError={setError} />}
    </div>
  )
}
