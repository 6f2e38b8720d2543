// "Open Repository": the server's repositories to clone or switch to, an
// existing local workspace to open, and (admins) a new repository made from a
// project folder in place.
import { Folder, FolderOpen, Plus, RefreshCw, X } from 'lucide-react'
import { useState } from 'react'
import { Button, ErrorBox, INPUT_CLASS, Modal, Spinner } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { usePending } from '../lib/use_target'
import { invoke_command, invoke_command_with, open_dialog, type CommandArgs } from '../shell/shell_api'
import type { Repository, RepositoryInfo } from './types'

/** The commands that open a workspace, each answering with it. */
type OpenCommand = 'clone_repository' | 'open_repository' | 'create_repository_from_folder'
/** A call of one of them, its arguments checked against its name. */
export type OpenCall = (...call: { [K in OpenCommand]: [name: K, args: CommandArgs<K>] }[OpenCommand]) => Promise<Repository>

/** The last non-empty segment of a path cut at slashes and backslashes. */
export function proposed_repository_name(path: string): string {
  const parts = path.split(/[\\/]/).filter((s) => s !== '')
  return parts[parts.length - 1] ?? ''
}

export function clone_arguments(repo: RepositoryInfo, folder: string, typed: string, download: boolean) {
  const workspaceName = typed.trim() === '' ? repo.name : typed.trim()
  return {
    // The backend keeps a workspace's repository id as text.
    repoId: String(repo.id),
    repoName: repo.name,
    localPath: `${folder}/${workspaceName}`,
    workspaceName: workspaceName === repo.name ? null : workspaceName,
    skipDownload: !download,
  }
}

function created_date(text: string | null | undefined): string {
  if (!text) return ''
  const date = new Date(text)
  if (Number.isNaN(date.getTime())) return ''
  return date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' })
}

/** The folder picker of this dialog, opened in the folder the settings keep for repositories (when it can be read). */
async function pick_folder(title: string): Promise<string | null> {
  const start = await invoke_command('get_settings').then(
    (settings) => settings.default_repos_path,
    () => '',
  )
  return open_dialog({ directory: true, multiple: false, title, ...(start ? { defaultPath: start } : {}) })
}

export function OpenRepositoryDialog({
  repositories,
  openCounts,
  knownPaths,
  canCreate,
  error,
  setError,
  refreshing,
  onRefresh,
  onOpened,
  onSwitchTo,
  onClose,
  openCall = (name, args) => invoke_command_with(name, args),
}: {
  repositories: readonly RepositoryInfo[]
  openCounts: ReadonlyMap<string, number>
  knownPaths: ReadonlyMap<string, string>
  canCreate: boolean
  error: string
  setError: (text: string) => void
  refreshing: boolean
  onRefresh: () => void
  onOpened: (repo: Repository) => void
  onSwitchTo: (repoId: number | string) => void
  onClose: () => void
  /** Makes the call that opens a workspace (clone, open, create). */
  openCall?: OpenCall
}) {
  const [names, setNames] = useState<Record<string, string>>({})
  const [download, setDownload] = useState(true)
  const [cloning, setCloning] = useState<string | null>(null)
  const [opening, setOpening] = useState<string | null>(null)
  const [project, setProject] = useState<{ path: string; name: string } | null>(null)
  const { pending: creating, run: createOnce } = usePending()

  const clone = async (repo: RepositoryInfo) => {
    setError('')
    setCloning(String(repo.id))
    try {
      const folder = await pick_folder(`Choose where to clone ${repo.name}`)
      if (folder === null) return
      const reply = await openCall(
        'clone_repository',
        clone_arguments(repo, folder, names[String(repo.id)] ?? '', download),
      )
      onOpened(reply)
    } catch (failure) {
      setError(command_error_text(failure))
    } finally {
      setCloning(null)
    }
  }

  const openPath = async (path: string, id: string | null) => {
    setOpening(id)
    try {
      onOpened(await openCall('open_repository', { localPath: path }))
    } catch (failure) {
      setError(command_error_text(failure))
    } finally {
      setOpening(null)
    }
  }

  const openLocal = async () => {
    setError('')
    try {
      const folder = await pick_folder('Open Quarvell Repository')
      if (folder === null) return
      await openPath(folder, null)
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const chooseProject = async () => {
    setError('')
    try {
      const folder = await pick_folder('Select your project folder to create a new repository')
      if (folder === null) return
      setProject({ path: folder, name: proposed_repository_name(folder) })
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  // One creation per press: Enter or the button while one runs sends nothing.
  const create = () =>
    createOnce(async () => {
      if (project === null) return
      const name = project.name.trim()
      if (name === '') {
        setError('Repository name is required')
        return
      }
      setError('')
      try {
        const reply = await openCall('create_repository_from_folder', { localPath: project.path, name })
        setProject(null)
        onOpened(reply)
      } catch (failure) {
        setError(command_error_text(failure))
      }
    })

  let list
  if (repositories.length === 0 && refreshing)
    list = (
      <div className="flex items-center justify-center gap-2 py-10 text-sm text-ink-3">
        <Spinner /> Loading repositories...
      </div>
    )
  else if (repositories.length === 0 && error !== '')
    list = <p className="py-10 text-center text-sm text-ink-3">Could not load the repository list. Try Refresh.</p>
  else if (repositories.length === 0) list = <p className="py-10 text-center text-sm text-ink-3">No repositories found on server</p>
  else
    list = (
      <ul className="grid grid-cols-2 gap-3">
        {repositories.map((repo) => {
          const id = String(repo.id)
          const count = openCounts.get(id) ?? 0
          const path = count === 0 ? knownPaths.get(id) : undefined
          return (
            <li key={id} aria-label={repo.name} className="flex flex-col gap-2 rounded-lg border border-line bg-page p-3">
              <div className="flex items-center gap-2">
                <span className="truncate font-semibold text-ink">{repo.name}</span>
                {count > 0 && (
                  <span className="rounded bg-accent/15 px-1.5 text-xs font-medium text-accent">
                    Open{count > 1 ? ` (${String(count)})` : ''}
                  </span>
                )}
              </div>
              {repo.description && <p className="line-clamp-2 text-xs text-ink-2">{repo.description}</p>}
              {created_date(repo.created_at) !== '' && <p className="text-xs text-ink-3">{created_date(repo.created_at)}</p>}
              {path !== undefined && (
                <p className="flex items-center gap-1 truncate text-xs text-ink-3" title={path}>
                  <Folder className="h-3 w-3 shrink-0" /> <span className="truncate">{path}</span>
                </p>
              )}
              <input
                aria-label="Workspace name"
                // Its repository's: a list read again in another order still finds what was typed here.
                data-field={`workspace-name:${id}`}
                placeholder={repo.name}
                value={names[id] ?? ''}
                onChange={(e) => setNames({ ...names, [id]: e.target.value })}
                className={`${INPUT_CLASS} py-1 text-xs`}
              />
              <div className="flex flex-wrap gap-2">
                {count > 0 && (
                  <Button tone="secondary" className="px-2 py-1 text-xs" onClick={() => onSwitchTo(repo.id)}>
                    Switch to Open Tab
                  </Button>
                )}
                {path !== undefined && (
                  <Button tone="secondary" className="px-2 py-1 text-xs" disabled={opening !== null} onClick={() => void openPath(path, id)}>
                    {opening === id && <Spinner className="h-3 w-3" />}Open
                  </Button>
                )}
                <Button className="px-2 py-1 text-xs" disabled={cloning !== null} onClick={() => void clone(repo)}>
                  {cloning === id && <Spinner className="h-3 w-3" />}
                  {count > 0 || path !== undefined ? 'Clone New' : 'Clone'}
                </Button>
              </div>
            </li>
          )
        })}
      </ul>
    )

  return (
    <Modal
      label="Open Repository"
      // Not while a clone, an open or a new repository's form is under way: the key would leave it behind.
      onEscape={cloning === null && opening === null && project === null ? onClose : null}
      box="flex max-h-[90vh] w-full max-w-3xl flex-col gap-4 rounded-xl border p-6">
        <header className="flex items-center gap-3">
          <h2 className="flex-1 text-lg font-semibold">Open Repository</h2>
          <Button tone="secondary" className="px-3 py-1.5 text-xs" title="Refresh the list from the server" disabled={refreshing} onClick={onRefresh}>
            <RefreshCw className={`h-3.5 w-3.5 ${refreshing ? 'animate-spin' : ''}`} />
            {refreshing ? 'Refreshing...' : 'Refresh'}
          </Button>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 text-ink-3 hover:bg-subtle hover:text-ink">
            <X className="h-4 w-4" />
          </button>
        </header>
        {error !== '' && <ErrorBox>{error}</ErrorBox>}
        <div className="min-h-0 flex-1 overflow-y-auto">{list}</div>
        <footer className="flex flex-col gap-2 border-t border-line-subtle pt-3 text-sm">
          <label className="flex items-center gap-2 text-ink-2">
            <input type="checkbox" checked={download} onChange={(e) => setDownload(e.target.checked)} />
            Download files after clone
          </label>
          <button type="button" onClick={() => void openLocal()} className="flex items-center gap-2 self-start text-accent hover:underline">
            <FolderOpen className="h-4 w-4" /> Open Local Repository...
          </button>
          {canCreate &&
            (project === null ? (
              <button type="button" onClick={() => void chooseProject()} className="flex items-center gap-2 self-start text-accent hover:underline">
                <Plus className="h-4 w-4" /> New Repository from a Project Folder...
              </button>
            ) : (
              <div className="flex flex-col gap-2 rounded-lg border border-line bg-page p-3">
                <p className="flex items-center gap-2 truncate text-xs text-ink-2" title={project.path}>
                  <Folder className="h-3.5 w-3.5 shrink-0" /> {project.path}
                </p>
                <input
                  aria-label="Repository name"
                  autoFocus
                  value={project.name}
                  onChange={(e) => setProject({ ...project, name: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') void create()
                  }}
                  className={INPUT_CLASS}
                />
                <div className="flex gap-2">
                  <Button className="px-3 py-1.5 text-xs" disabled={creating || project.name.trim() === ''} onClick={() => void create()}>
                    {creating && <Spinner className="h-3 w-3" />}Create &amp; Open
                  </Button>
                  <Button tone="secondary" className="px-3 py-1.5 text-xs" onClick={() => setProject(null)}>
                    Cancel
                  </Button>
                </div>
                <p className="text-xs text-ink-3">
                  Creates the repo on the server and initializes this folder in place. Your files stay put and show as local-only,
                  ready to check in.
                </p>
              </div>
            ))}
        </footer>
    </Modal>
  )
}
