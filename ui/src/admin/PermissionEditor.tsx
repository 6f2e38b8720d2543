// The permission editor of the "Permissions" tab: one subject (a group or a
// user), folders ticked in the project's folder tree, one level applied to
// them all; the subject's rules with delete; and a test of one user's access.
import { ChevronDown, ChevronRight, Folder, FolderOpen, RefreshCw, Users, X } from 'lucide-react'
import { useCallback, useEffect, useMemo, useState } from 'react'
import { Button, ErrorBox, INPUT_CLASS, Spinner, SuccessBox } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { useLoad } from '../lib/use_load'
import { usePending, useTarget, useTargetState } from '../lib/use_target'
import { invoke_command } from '../shell/shell_api'
import { ConfirmDialog } from './AdminModal'
import { PermissionLevelBadge } from './badges'
import {
  all_folders,
  build_folder_tree,
  folder_and_below,
  folder_rule_map,
  plan_permission_apply,
  rule_belongs_to,
  type FolderNode,
  type Subject,
} from './permission_plan'
import type { TickState } from './project_tree'
import { TickBox } from './tab_parts'
import type { GroupInfo, PermissionInfo, SimpleUserInfo, TestPermissionResult } from './types'

const LEVELS = ['write', 'read', 'none'] as const
export const LEVEL_FILL: Record<string, string> = {
  write: 'bg-success text-ink-inverse',
  read: 'bg-warning text-ink-inverse',
  none: 'bg-danger text-ink-inverse',
}

function tick_state(node: FolderNode, selection: ReadonlySet<string>): TickState {
  const paths = folder_and_below(node)
  const n = paths.filter((p) => selection.has(p)).length
  return n === paths.length ? 'all' : n === 0 ? 'none' : 'some'
}

function parse_subject(value: string): Subject | null {
  const m = /^(group|user):(\d+)$/.exec(value)
  if (m === null) return null
  return { kind: m[1] === 'group' ? 'group' : 'user', id: Number(m[2]) }
}

export function PermissionEditor({
  projectId,
  isSuperAdmin,
  onGoToGroups,
}: {
  projectId: number
  isSuperAdmin: boolean
  onGoToGroups: () => void
}) {
  const [groups, setGroups] = useState<GroupInfo[]>([])
  const [users, setUsers] = useState<SimpleUserInfo[]>([])
  const [started, setStarted] = useState(false)
  const [subject, setSubjectState] = useState<Subject | null>(null)
  const [filter, setFilter] = useState('')
  const [level, setLevel] = useState<string>('write')
  const [byName, setByName] = useState<{ open: boolean; text: string }>({ open: false, text: '' })
  // The folders, the rules, the ticks and every result belong to the project:
  // a change of project drops them, nothing can be ticked before the new
  // project's folders are shown, and a reply for the old one is ignored.
  const target = useTarget(projectId)
  const fetchFiles = useCallback(() => invoke_command('admin_list_repository_files', { repoId: projectId, includeDeleted: false }), [projectId])
  const filesLoad = useLoad(fetchFiles, { target })
  const fetchRules = useCallback(() => invoke_command('admin_list_permissions', { repoId: projectId }), [projectId])
  const rulesLoad = useLoad(fetchRules, { target })
  const files = useMemo(() => (Array.isArray(filesLoad.data) ? filesLoad.data : []), [filesLoad.data])
  const rules = useMemo(() => (Array.isArray(rulesLoad.data) ? rulesLoad.data : []), [rulesLoad.data])
  const filesLoading = filesLoad.loading
  // A plan made without the project's rules would add a second rule to a
  // folder that has one instead of changing it: Apply waits for them.
  const rulesKnown = !rulesLoad.loading && rulesLoad.data !== undefined
  const [selection, setSelection] = useTargetState<ReadonlySet<string>>(target, () => new Set())
  const [expanded, setExpanded] = useTargetState<ReadonlySet<string>>(target, () => new Set())
  const [error, setError] = useTargetState(target, '')
  const [success, setSuccess] = useTargetState(target, '')
  const [deleting, setDeleting] = useTargetState<PermissionInfo | null>(target, null)
  // The question shown: an answer that comes after it was left closes no question asked since.
  const question = useTarget(deleting)
  const [testUser, setTestUser] = useState('')
  const [testPath, setTestPath] = useState('')
  const [testResult, setTestResult] = useTargetState<TestPermissionResult | null>(target, null)
  const { pending: applying, run: applyOnce } = usePending(target)
  const { pending: testing, run: testOnce } = usePending(target)
  const { pending: resolving, run: resolveOnce } = usePending(target)
  const shownError = error !== '' ? error : filesLoad.error !== '' ? filesLoad.error : rulesLoad.error

  const setSubject = (next: Subject | null) => {
    setSubjectState(next)
    setSelection(new Set())
  }

  const view = useTarget()
  useEffect(() => {
    void view
      .guard(Promise.allSettled([invoke_command('admin_list_groups'), invoke_command('admin_list_users', {})]))
      .then(([g, u]) => {
        const groupList = g.status === 'fulfilled' && Array.isArray(g.value) ? g.value : []
        const userList = u.status === 'fulfilled' && Array.isArray(u.value) ? u.value.map(({ id, username }) => ({ id, username })) : []
        setGroups(groupList)
        setUsers(userList)
        const firstGroup = groupList[0]
        const firstUser = userList[0]
        setSubjectState(firstGroup ? { kind: 'group', id: firstGroup.id } : firstUser ? { kind: 'user', id: firstUser.id } : null)
        setStarted(true)
      })
  }, [view])

  const loadRules = rulesLoad.reload
  const reload = () => {
    void filesLoad.reload()
    void rulesLoad.reload()
  }

  const fullTree = useMemo(() => build_folder_tree(files.map((f) => f.path)), [files])
  const tree = useMemo(() => {
    const needle = filter.toLowerCase()
    return build_folder_tree(files.map((f) => f.path).filter((p) => p.toLowerCase().includes(needle)))
  }, [files, filter])
  const treeFolders = useMemo(() => all_folders(tree), [tree])
  const ruleMap = useMemo(() => (subject ? folder_rule_map(rules, subject) : new Map<string, PermissionInfo>()), [rules, subject])
  const subjectRules = subject ? rules.filter((r) => rule_belongs_to(r, subject)) : []

  const toggleFolder = (node: FolderNode) => {
    const paths = folder_and_below(node)
    const all = tick_state(node, selection) === 'all'
    setSelection((old) => {
      const next = new Set(old)
      for (const p of paths) {
        if (all) next.delete(p)
        else next.add(p)
      }
      return next
    })
  }

  const selectedInTree = treeFolders.filter((f) => selection.has(f)).length
  const headerState: TickState =
    treeFolders.length > 0 && selection.size === treeFolders.length ? 'all' : selectedInTree > 0 ? 'some' : 'none'
  const toggleAll = () => setSelection(selection.size === treeFolders.length ? new Set() : new Set(treeFolders))

  const apply = () =>
    applyOnce(async () => {
      if (subject === null || selection.size === 0 || filesLoading || !rulesKnown) return
      setError('')
      setSuccess('')
      try {
        const plan = plan_permission_apply({ tree: fullTree, selection, subject, rules, level, users })
        // The writes run to their end once started; what they show is dropped
        // when the project changed meanwhile.
        const send = async () => {
          for (const write of plan.writes) {
            if (write.kind === 'update') {
              const { permId, pathPattern, permissionLevel, priority } = write
              await invoke_command('admin_update_permission', { repoId: projectId, permId, pathPattern, permissionLevel, priority })
            } else {
              const { userId, groupId, username, pathPattern, permissionLevel, priority } = write
              await invoke_command('admin_create_permission', { repoId: projectId, userId, groupId, username, pathPattern, permissionLevel, priority })
            }
          }
          for (const permId of plan.deletes) await invoke_command('admin_delete_permission', { repoId: projectId, permId })
        }
        await target.guard(send())
        const n = plan.folders.length
        const m = selection.size
        setSuccess(`Applied "${level}" to ${String(n)} folder(s)${n < m ? ` (collapsed from ${String(m)})` : ''}`)
        setSelection(new Set())
        void loadRules()
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  const resolve = () =>
    resolveOnce(async () => {
      const username = byName.text.trim()
      if (username === '') return
      setError('')
      try {
        const user = await target.guard(invoke_command('admin_resolve_user', { repoId: projectId, username }))
        setUsers((list) => (list.some((u) => u.id === user.id) ? list : [...list, { id: user.id, username: user.username }]))
        setSubject({ kind: 'user', id: user.id })
        setByName({ open: false, text: '' })
        setSuccess(`${user.username} selected: pick folders, then Apply`)
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  const confirmDelete = async () => {
    if (deleting === null) return
    setError('')
    try {
      await target.guard(invoke_command('admin_delete_permission', { repoId: projectId, permId: deleting.id }))
      if (question.isCurrent()) setDeleting(null)
      setSuccess('Rule deleted')
      void loadRules()
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const runTest = () =>
    testOnce(async () => {
      setError('')
      try {
        setTestResult(await target.guard(invoke_command('admin_test_permission', { repoId: projectId, userId: parseInt(testUser, 10), path: testPath })))
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  const subjectName =
    subject === null
      ? ''
      : subject.kind === 'group'
        ? (groups.find((g) => g.id === subject.id)?.name ?? 'this group')
        : (users.find((u) => u.id === subject.id)?.username ?? 'this user')

  const messages = (
    <>
      {shownError !== '' && <ErrorBox>{shownError}</ErrorBox>}
      {success !== '' && <SuccessBox>{success}</SuccessBox>}
    </>
  )

  if (started && groups.length === 0 && users.length === 0) {
    return (
      <section aria-label="Permission editor" className="flex flex-col gap-3">
        {messages}
        <div className="flex flex-col items-start gap-3 rounded-lg border border-line-subtle bg-surface p-5">
          <h3 className="text-base font-semibold text-ink">Nobody to grant to</h3>
          {isSuperAdmin ? (
            <>
              <p className="text-sm text-ink-2">
                Rules are granted to a group or a user, and there are none of either. Create a group in the Groups tab, or a user in the Users tab.
              </p>
              <Button tone="secondary" onClick={onGoToGroups}>
                <Users className="h-4 w-4" /> Go to Groups tab
              </Button>
            </>
          ) : (
            <p className="text-sm text-ink-2">
              Rules are granted to a group or a user, and you can see neither. Create a user in the Users tab, or ask a super admin to set up a group.
            </p>
          )}
        </div>
      </section>
    )
  }

  const renderNode = (node: FolderNode, depth: number): React.ReactNode => {
    const open = expanded.has(node.path)
    const rule = ruleMap.get(node.path)
    const Arrow = open ? ChevronDown : ChevronRight
    const Icon = open ? FolderOpen : Folder
    return (
      <li key={node.path}>
        <div
          role="treeitem"
          aria-expanded={node.children.length > 0 ? open : undefined}
          aria-label={node.path}
          onClick={() =>
            setExpanded((old) => {
              const next = new Set(old)
              if (open) next.delete(node.path)
              else next.add(node.path)
              return next
            })
          }
          className="flex cursor-pointer items-center gap-2 border-b border-line-subtle px-3 py-1.5 text-sm hover:bg-subtle"
        >
          <TickBox className="accent-[rgb(var(--accent))]" state={tick_state(node, selection)} label={`Select ${node.path}`} onChange={() => toggleFolder(node)} />
          <span style={{ width: depth * 20 }} className="shrink-0" />
          <Arrow className={`h-4 w-4 shrink-0 text-ink-3 ${node.children.length === 0 ? 'invisible' : ''}`} />
          <Icon className="h-4 w-4 shrink-0 text-accent" />
          <span className="flex-1 truncate text-ink">{node.name}</span>
          {rule !== undefined && <PermissionLevelBadge level={rule.permission_level} />}
        </div>
        {open && node.children.length > 0 && <ul role="group">{node.children.map((c) => renderNode(c, depth + 1))}</ul>}
      </li>
    )
  }

  return (
    <section aria-label="Permission editor" className="flex flex-col gap-3">
      {messages}
      <div className="flex flex-wrap items-center gap-2">
        <select
          aria-label="Subject"
          value={subject ? `${subject.kind}:${String(subject.id)}` : ''}
          onChange={(e) => setSubject(parse_subject(e.target.value))}
          className={`${INPUT_CLASS} max-w-xs`}
        >
          {subject === null && <option value="">Select a group or user...</option>}
          {groups.length > 0 && (
            <optgroup label="Groups">
              {groups.map((g) => (
                <option key={`g${String(g.id)}`} value={`group:${String(g.id)}`}>
                  {g.name}
                </option>
              ))}
            </optgroup>
          )}
          {users.length > 0 && (
            <optgroup label="Users">
              {users.map((u) => (
                <option key={`u${String(u.id)}`} value={`user:${String(u.id)}`}>
                  {u.username}
                </option>
              ))}
            </optgroup>
          )}
        </select>
        {byName.open ? (
          <span className="flex items-center gap-1">
            <input
              autoFocus
              aria-label="Exact username"
              placeholder="Exact username"
              value={byName.text}
              onChange={(e) => setByName({ open: true, text: e.target.value })}
              onKeyDown={(e) => e.key === 'Enter' && void resolve()}
              className={`${INPUT_CLASS} w-44`}
            />
            <Button tone="secondary" className="px-3 py-1.5" disabled={resolving || byName.text.trim() === ''} onClick={() => void resolve()}>
              Add
            </Button>
            <button type="button" aria-label="Close" onClick={() => setByName({ open: false, text: '' })} className="p-1 text-ink-3 hover:text-ink">
              <X className="h-4 w-4" />
            </button>
          </span>
        ) : (
          <Button
            tone="secondary"
            className="px-3 py-1.5"
            title="Grant to someone who is not in the list, by exact username"
            onClick={() => setByName({ open: true, text: '' })}
          >
            + By username
          </Button>
        )}
        <input aria-label="Filter folders" placeholder="Filter folders..." value={filter} onChange={(e) => setFilter(e.target.value)} className={`${INPUT_CLASS} max-w-xs`} />
        <Button tone="secondary" className="px-2 py-1.5" title="Refresh" aria-label="Refresh" onClick={reload}>
          <RefreshCw className="h-4 w-4" />
        </Button>
      </div>

      {selection.size > 0 && (
        <div className="flex flex-wrap items-center gap-2 rounded-lg border border-accent/40 bg-accent/5 px-3 py-2">
          <span className="text-sm text-ink">{selection.size} folder(s) selected</span>
          {LEVELS.map((l) => (
            <button
              key={l}
              type="button"
              aria-pressed={level === l}
              onClick={() => setLevel(l)}
              className={`rounded-md border border-line px-3 py-1 text-sm font-medium ${level === l ? LEVEL_FILL[l] : 'text-ink-2 hover:text-ink'}`}
            >
              {l}
            </button>
          ))}
          <Button
            className="ml-auto px-3 py-1.5"
            disabled={applying || filesLoading || !rulesKnown || subject === null}
            title={subject === null ? 'Select a group or a user first: a rule is always for one of them' : undefined}
            onClick={() => void apply()}
          >
            {applying ? 'Applying...' : 'Apply'}
          </Button>
        </div>
      )}

      <div className="overflow-hidden rounded-lg border border-line-subtle bg-surface">
        <div className="flex items-center gap-2 border-b border-line bg-subtle px-3 py-2 text-xs font-medium uppercase tracking-wide text-ink-2">
          <TickBox className="accent-[rgb(var(--accent))]" state={headerState} label="Select all folders" onChange={toggleAll} />
          <span className="flex-1">Folders</span>
          <span>Permission</span>
        </div>
        {filesLoading ? (
          <p role="status" aria-label="Loading" className="flex justify-center p-6">
            <Spinner className="h-6 w-6" />
          </p>
        ) : tree.children.length === 0 ? (
          <p className="p-6 text-center text-sm text-ink-3">{files.length === 0 ? 'No files in this repository' : 'No folders match the filter'}</p>
        ) : (
          <ul role="tree" aria-label="Folders">
            {tree.children.map((c) => renderNode(c, 0))}
          </ul>
        )}
      </div>

      {subject !== null && subjectRules.length > 0 && (
        <div className="flex flex-col gap-2">
          <h3 className="text-sm font-semibold text-ink">Active rules for {subjectName}</h3>
          <table className="w-full overflow-hidden rounded-lg border border-line-subtle text-sm">
            <thead className="bg-subtle text-left text-xs uppercase tracking-wide text-ink-2">
              <tr>
                <th className="px-3 py-2">Path Pattern</th>
                <th className="px-3 py-2">Permission</th>
                <th className="px-3 py-2">Priority</th>
                <th className="px-3 py-2">Actions</th>
              </tr>
            </thead>
            <tbody>
              {subjectRules.map((r) => (
                <tr key={r.id} className="border-t border-line-subtle">
                  <td className="px-3 py-2 font-mono text-ink">{r.path_pattern}</td>
                  <td className="px-3 py-2">
                    <PermissionLevelBadge level={r.permission_level} />
                  </td>
                  <td className="px-3 py-2 text-ink-2">{r.priority}</td>
                  <td className="px-3 py-2">
                    <button type="button" title="Delete" aria-label={`Delete ${r.path_pattern}`} onClick={() => setDeleting(r)} className="text-ink-3 hover:text-danger">
                      <X className="h-4 w-4" />
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}

      <div className="flex flex-col gap-3 rounded-lg border border-line-subtle bg-surface p-4">
        <h3 className="text-sm font-semibold text-ink"> Test Permission</h3>
        <div className="flex flex-wrap items-end gap-2">
          <label className="flex flex-col gap-1 text-xs text-ink-2">
            User
            <select value={testUser} onChange={(e) => setTestUser(e.target.value)} className={`${INPUT_CLASS} w-48`}>
              <option value="">Select user...</option>
              {users.map((u) => (
                <option key={u.id} value={u.id}>
                  {u.username}
                </option>
              ))}
            </select>
          </label>
          <label className="flex flex-1 flex-col gap-1 text-xs text-ink-2">
            Path
            <input placeholder="/Content/Maps/Level01.umap" value={testPath} onChange={(e) => setTestPath(e.target.value)} className={INPUT_CLASS} />
          </label>
          <Button tone="secondary" disabled={testing || testUser === '' || testPath === ''} onClick={() => void runTest()}>
            {testing ? 'Testing...' : 'Test'}
          </Button>
        </div>
        {testResult !== null && (
          <p className="flex flex-wrap items-center gap-1 text-sm text-ink">
            {testResult.username} on <code className="font-mono">{testResult.path}</code>: <PermissionLevelBadge level={testResult.effective_permission} />
            <span className="text-ink-3">
              ({testResult.source}
              {testResult.matched_pattern ? `, pattern: ${testResult.matched_pattern}` : ''})
            </span>
          </p>
        )}
      </div>

      <ConfirmDialog
        isOpen={deleting !== null}
        title="Delete Rule"
        message={
          deleting === null
            ? ''
            : deleting.group_id !== null && deleting.group_name !== null
              ? `Delete permission rule "${deleting.path_pattern}" for group "${deleting.group_name}"?`
              : `Delete permission rule "${deleting.path_pattern}" for "${deleting.username ?? 'this user'}"?`
        }
        confirmText="Delete"
        destructive
        onConfirm={confirmDelete}
        onCancel={() => setDeleting(null)}
      />
    </section>
  )
}
