// The first two panels of the "Permissions" tab: who administers the project
// (super admins only see this one) and who may reach its packaged builds.
import { Package, Plus, ShieldCheck, User, Users, X } from 'lucide-react'
import { useCallback, useEffect, useState, type ReactNode } from 'react'
import { Button, ErrorBox, INPUT_CLASS, Spinner } from '../components/controls'
import { useTarget, useTargetState } from '../lib/use_target'
import { invoke_command } from '../shell/shell_api'
import { ConfirmDialog } from './AdminModal'
import { addable } from './picker'
import { useGrants } from './use_grants'
import type { AdminUserInfo, BuildAccessInfo, GroupInfo, ProjectAdminInfo } from './types'

function Panel(props: { title: string; icon: ReactNode; onAdd?: () => void; note: string; error: string; children: ReactNode }) {
  const { title, icon, onAdd, note, error, children } = props
  return (
    <section aria-label={title} className="flex flex-col gap-3 rounded-lg border border-line-subtle bg-surface p-4">
      <div className="flex items-center gap-2">
        <h3 className="flex flex-1 items-center gap-2 text-base font-semibold text-ink">
          {icon} {title}
        </h3>
        {onAdd && (
          <Button tone="secondary" className="px-3 py-1" onClick={onAdd}>
            <Plus className="h-4 w-4" /> Add
          </Button>
        )}
      </div>
      <p className="text-sm text-ink-3">{note}</p>
      {error !== '' && <ErrorBox>{error}</ErrorBox>}
      {children}
    </section>
  )
}

/** The add row's Grant button (spinning while it runs) and the button that closes the row. */
function GrantButtons({ ready, busy, onGrant, onClose }: { ready: boolean; busy: boolean; onGrant: () => void; onClose: () => void }) {
  return (
    <>
      <Button disabled={!ready || busy} onClick={onGrant}>
        {busy ? <Spinner /> : 'Grant'}
      </Button>
      <button type="button" aria-label="Close" onClick={onClose} className="p-1 text-ink-3 hover:text-ink">
        <X className="h-4 w-4" />
      </button>
    </>
  )
}

/**
 * The grants, each row with its Revoke button; a spinner while they load,
 * `empty` when there are none, and nothing when they could not be loaded.
 */
function GrantList<T>(props: {
  loading: boolean
  items: readonly T[] | undefined
  empty: string
  keyOf: (item: T) => number
  row: (item: T) => ReactNode
  onRevoke: (item: T) => void
}) {
  if (props.loading)
    return (
      <span role="status" aria-label="Loading">
        <Spinner className="h-5 w-5 text-accent" />
      </span>
    )
  if (props.items === undefined) return null
  if (props.items.length === 0) return <p className="text-sm text-ink-3">{props.empty}</p>
  return (
    <ul className="flex flex-col">
      {props.items.map((item) => (
        <li key={props.keyOf(item)} className="flex items-center gap-2 border-b border-line-subtle py-2 text-sm last:border-b-0">
          {props.row(item)}
          <span className="ml-auto">
            <button type="button" title="Revoke" aria-label="Revoke" onClick={() => props.onRevoke(item)} className="rounded p-1 text-ink-3 hover:text-danger">
              <X className="h-4 w-4" />
            </button>
          </span>
        </li>
      ))}
    </ul>
  )
}

/** Asks before a revoke; open while `message` is not null. */
function RevokeDialog({ title, message, onConfirm, onCancel }: { title: string; message: string | null; onConfirm: () => Promise<unknown>; onCancel: () => void }) {
  return (
    <ConfirmDialog isOpen={message !== null} title={title} message={message ?? ''} confirmText="Revoke" destructive onConfirm={onConfirm} onCancel={onCancel} />
  )
}

export function ProjectAdminsPanel({ projectId }: { projectId: number }) {
  const target = useTarget(projectId)
  const [candidates, setCandidates] = useState<AdminUserInfo[]>([])
  const [adding, setAdding] = useTargetState(target, false)
  const [chosen, setChosen] = useTargetState(target, '')
  const list = useCallback(() => invoke_command('admin_list_repo_admins', { repoId: projectId }), [projectId])
  const revokeOne = (a: ProjectAdminInfo) => invoke_command('admin_revoke_repo_admin', { repoId: projectId, userId: a.user_id })
  const { listed, loading, error, busy, grant, revoking, setRevoking, revoke } = useGrants(target, list, revokeOne)

  useEffect(() => {
    target.guard(invoke_command('admin_list_users', { isActive: true })).then(
      (list) => Array.isArray(list) && setCandidates(list.filter((u) => u.role === 'project_admin')),
      // Only the add row's choices: they keep what they had; the admins list shows its own errors.
      () => undefined,
    )
  }, [target])

  const { options: offered, choice } = addable(candidates, listed, (u, a) => a.user_id === u.id, chosen)

  const close = () => {
    setAdding(false)
    setChosen('')
  }
  const send = () =>
    grant(
      () => invoke_command('admin_grant_repo_admin', { repoId: projectId, userId: Number(choice) }),
      close,
    )

  return (
    <Panel
      title="Project Admins"
      icon={<ShieldCheck className="h-4 w-4 text-accent" />}
      onAdd={adding ? undefined : () => setAdding(true)}
      error={error}
      note="They administer this project only: users, permissions, rules, webhooks and locks for it, and nothing outside it."
    >
      {adding && (
        <>
          <div className="flex items-center gap-2">
            <select aria-label="Project admin to add" value={choice} onChange={(e) => setChosen(e.target.value)} className={INPUT_CLASS}>
              <option value="">Select a project admin...</option>
              {offered.map((u) => (
                <option key={u.id} value={u.id}>
                  {u.username}
                </option>
              ))}
            </select>
            <GrantButtons ready={choice !== ''} busy={busy} onGrant={() => void send()} onClose={close} />
          </div>
          {listed !== undefined && offered.length === 0 && (
            <p className="text-sm text-ink-3">
              No one to add. Give someone the Project Admin role on the Users tab first: the grant only means something alongside the role.
            </p>
          )}
        </>
      )}
      <GrantList
        loading={loading}
        items={listed}
        empty="Nobody. Only super admins administer this project."
        keyOf={(a) => a.user_id}
        row={(a) => (
          <>
            <span className="font-medium text-ink">{a.username}</span>
            {a.granted_by_username && <span className="flex-1 text-xs text-ink-3">granted by {a.granted_by_username}</span>}
          </>
        )}
        onRevoke={setRevoking}
      />
      <RevokeDialog
        title="Revoke project admin"
        message={
          revoking === null
            ? null
            : `${revoking.username} will lose admin access to ${revoking.repository_name}. Their role and their other projects are untouched.`
        }
        onConfirm={revoke}
        onCancel={() => setRevoking(null)}
      />
    </Panel>
  )
}

type GranteeKind = 'user' | 'group' | 'username'

export function grant_label(grant: BuildAccessInfo): string {
  return grant.username ?? grant.group_name ?? `#${String(grant.id)}`
}

export function BuildAccessPanel({ projectId }: { projectId: number }) {
  const target = useTarget(projectId)
  const [users, setUsers] = useState<AdminUserInfo[]>([])
  const [groups, setGroups] = useState<GroupInfo[]>([])
  const [adding, setAdding] = useTargetState(target, false)
  const [kind, setKind] = useTargetState<GranteeKind>(target, 'user')
  const [chosen, setChosen] = useTargetState(target, '')
  const [typed, setTyped] = useTargetState(target, '')
  const list = useCallback(() => invoke_command('admin_list_build_access', { repoId: projectId }), [projectId])
  const revokeOne = (g: BuildAccessInfo) => invoke_command('admin_revoke_build_access', { repoId: projectId, accessId: g.id })
  const { listed, loading, error, setError, busy, grant, revoking, setRevoking, revoke } = useGrants(target, list, revokeOne)

  useEffect(() => {
    target.guard(invoke_command('admin_list_users', { isActive: true })).then(
      (list) => Array.isArray(list) && setUsers(list),
      // Only the add row's choices: they keep what they had; the grants list shows its own errors.
      () => undefined,
    )
    target.guard(invoke_command('admin_list_groups')).then(
      (list) => Array.isArray(list) && setGroups(list),
      // Only the add row's choices, as for the users above.
      () => undefined,
    )
  }, [target])

  const userPicker = addable(users, listed, (u, g) => g.user_id === u.id, chosen)
  const groupPicker = addable(groups, listed, (gr, g) => g.group_id === gr.id, chosen)
  const { choice } = kind === 'group' ? groupPicker : userPicker
  const name = typed.trim()
  const ready = kind === 'username' ? name !== '' : choice !== ''

  const close = () => {
    setAdding(false)
    setChosen('')
  }
  const send = () =>
    grant(
      () =>
        invoke_command('admin_grant_build_access', {
          repoId: projectId,
          userId: kind === 'user' ? Number(choice) : null,
          groupId: kind === 'group' ? Number(choice) : null,
          username: kind === 'username' ? name : null,
        }),
      () => {
        close()
        setTyped('')
        setError('')
      },
    )

  return (
    <Panel
      title="Build Access"
      icon={<Package className="h-4 w-4 text-accent" />}
      onAdd={adding ? undefined : () => setAdding(true)}
      error={error}
      note="Who can see and download this project's builds from the Games page, on top of the people who already work on it. This gives no access to the project's files. Testers do not appear in the User list, since they work on nothing: add one by username, or put them in a group and grant that."
    >
      {adding && (
        <div className="flex items-center gap-2">
          <select
            aria-label="Grantee kind"
            value={kind}
            onChange={(e) => {
              setKind(e.target.value as GranteeKind)
              setChosen('')
              setTyped('')
            }}
            className={`${INPUT_CLASS} w-40`}
          >
            <option value="user">User</option>
            <option value="group">Group</option>
            <option value="username">By username</option>
          </select>
          {kind === 'username' ? (
            <input aria-label="Exact username" placeholder="Exact username" value={typed} onChange={(e) => setTyped(e.target.value)} className={INPUT_CLASS} />
          ) : (
            <select aria-label="Grantee" value={choice} onChange={(e) => setChosen(e.target.value)} className={INPUT_CLASS}>
              <option value="">{kind === 'user' ? 'Select a user...' : 'Select a group...'}</option>
              {kind === 'user'
                ? userPicker.options.map((u) => (
                    <option key={u.id} value={u.id}>
                      {u.username}
                    </option>
                  ))
                : groupPicker.options.map((gr) => (
                    <option key={gr.id} value={gr.id}>
                      {gr.name}
                    </option>
                  ))}
            </select>
          )}
          <GrantButtons ready={ready} busy={busy} onGrant={() => void send()} onClose={close} />
        </div>
      )}
      <GrantList
        loading={loading}
        items={listed}
        empty="Nobody yet. Only the people who work on this project can reach its builds."
        keyOf={(g) => g.id}
        row={(g) => {
          const isGroup = g.group_id !== null
          const Icon = isGroup ? Users : User
          return (
            <>
              <Icon className="h-4 w-4 text-ink-3" aria-hidden />
              <span className="font-medium text-ink">{grant_label(g)}</span>
              {isGroup && <span className="rounded bg-subtle px-1.5 text-xs text-ink-2">group</span>}
              {g.granted_by_username && <span className="text-xs text-ink-3">by {g.granted_by_username}</span>}
            </>
          )
        }}
        onRevoke={setRevoking}
      />
      <RevokeDialog
        title="Revoke build access"
        message={
          revoking === null ? null : `${grant_label(revoking)} will no longer see this project's builds. Any build already downloaded stays on their machine.`
        }
        onConfirm={revoke}
        onCancel={() => setRevoking(null)}
      />
    </Panel>
  )
}
