// Internal playtesting: the packaged builds the projects' members published,
// grouped by project. A build's file list can be looked at, and a build is
// downloaded into a folder of the user's choice, one download at a time; the
// backend fetches, checks and writes each file and reports progress.
import { CheckCircle2, ChevronRight, Download, FileText, Gamepad2, RefreshCw, X } from 'lucide-react'
import { useCallback, useState } from 'react'
import { Button, COMPACT_INPUT_CLASS, ErrorBox, ErrorText, Modal, Spinner } from '../components/controls'
import {
  build_age,
  build_subfolder,
  download_percent,
  is_cancel_text,
  machine_platform,
  matches_filter,
  type BuildInfo,
  type BuildProgress,
  type ProjectWithBuildsInfo,
} from '../games/builds'
import { command_error_text } from '../lib/errors'
import { useLoad } from '../lib/use_load'
import { usePending, useTarget } from '../lib/use_target'
import { files_count, format_bytes } from '../lib/format'
import { request_cancel } from '../shell/cancel'
import { invoke_command, open_dialog } from '../shell/shell_api'
import { useBackendEvent } from '../shell/useBackendEvent'

interface ManifestView {
  repoId: number
  build: BuildInfo
}

export function GamesScreen() {
  // Fixed when the page loads: the machine does not change under it.
  const [platform] = useState(() => machine_platform(navigator.userAgent))
  const fetchProjects = useCallback(() => invoke_command('list_projects_with_builds'), [])
  const { data, loading, error, setError, reload: load } = useLoad(fetchProjects)
  const projects: ProjectWithBuildsInfo[] = Array.isArray(data) ? data : []
  // The open card is the target of the build list: the list of the card open
  // before never shows under this one, also when this one's load fails.
  const [expanded, setExpanded] = useState<number | null>(null)
  const card = useTarget(expanded)
  const fetchBuilds = useCallback(
    async () => (expanded === null ? [] : invoke_command('list_builds', { repoId: expanded, platform })),
    [expanded, platform],
  )
  const buildsLoad = useLoad(fetchBuilds, { target: card })
  const builds = Array.isArray(buildsLoad.data) ? buildsLoad.data : []
  const [manifestView, setManifestView] = useState<ManifestView | null>(null)
  const [downloading, setDownloading] = useState<number | null>(null)
  const [progress, setProgress] = useState<BuildProgress | null>(null)
  const [installed, setInstalled] = useState<string | null>(null)
  const view = useTarget()
  const { run: downloadOnce } = usePending()

  useBackendEvent<BuildProgress>('download-build-progress', setProgress)

  const toggle = (repoId: number) => setExpanded((open) => (open === repoId ? null : repoId))

  const download = (project: ProjectWithBuildsInfo, build: BuildInfo) =>
    downloadOnce(async () => {
      let destDir: string | null
      try {
        destDir = await view.guard(open_dialog({ directory: true, multiple: false, title: 'Choose where to install this build' }))
      } catch {
        // No folder, no download: as for a cancelled picker, the build's button is there to press again.
        return
      }
      if (destDir === null) return
      setDownloading(build.id)
      setProgress(null)
      setInstalled(null)
      setError('')
      try {
        const folder = await view.guard(
          invoke_command('download_build', {
            repoId: project.repo_id,
            buildId: build.id,
            destDir,
            subfolder: build_subfolder(project.repo_name, build.version, build.config),
          }),
        )
        setInstalled(String(folder))
      } catch (failure) {
        const text = command_error_text(failure)
        if (!is_cancel_text(text)) setError(text)
      }
      setDownloading(null)
      setProgress(null)
    })

  const shownError = error !== '' ? error : buildsLoad.error
  return (
    <div className="flex h-full min-h-0 flex-col">
      <header className="flex items-center gap-3 border-b border-line-subtle px-8 py-5">
        <Gamepad2 className="h-6 w-6 text-accent" />
        <div className="min-w-0 flex-1">
          <h1 className="text-xl font-semibold text-ink">Internal Playtesting</h1>
          <p className="text-sm text-ink-3">Download and launch game builds · {platform}</p>
        </div>
        <button
          type="button"
          aria-label="Refresh"
          title="Refresh"
          disabled={loading}
          onClick={() => void load()}
          className="rounded-md p-2 text-ink-3 hover:bg-subtle hover:text-ink disabled:opacity-50"
        >
          <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
        </button>
      </header>
      <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-8 py-6">
        {shownError !== '' && <ErrorBox>{shownError}</ErrorBox>}
        {installed !== null && (
          <div role="status" className="flex items-center gap-2 rounded-md border border-success/40 bg-success/10 px-3 py-2 text-sm text-success">
            <CheckCircle2 className="h-4 w-4 shrink-0" />
            <span className="min-w-0 flex-1 break-all">
              Build installed to <code className="font-mono">{installed}</code>
            </span>
            <button type="button" aria-label="Dismiss" onClick={() => setInstalled(null)}>
              <X className="h-4 w-4" />
            </button>
          </div>
        )}
        {loading ? (
          <div role="status" aria-label="Loading" className="flex justify-center py-12 text-accent">
            <Spinner className="h-8 w-8" />
          </div>
        ) : projects.length === 0 ? (
          <div className="flex flex-col items-center gap-2 py-16 text-center">
            <Gamepad2 className="h-10 w-10 text-ink-3" />
            <p className="text-base font-semibold text-ink">No builds available</p>
            <p className="max-w-md text-sm text-ink-3">Published builds will appear here when they are available for your platform.</p>
          </div>
        ) : (
          <ul aria-label="Projects" className="flex flex-col gap-3">
            {projects.map((project) => (
              <ProjectCard
                key={project.repo_id}
                project={project}
                platform={platform}
                expanded={expanded === project.repo_id}
                builds={builds}
                buildsLoading={buildsLoad.loading}
                downloading={downloading}
                progress={progress}
                onToggle={() => toggle(project.repo_id)}
                onShowFiles={(build) => setManifestView({ repoId: project.repo_id, build })}
                onDownload={(build) => void download(project, build)}
              />
            ))}
          </ul>
        )}
        <p className="mt-auto pt-4 text-xs text-ink-3">
          Internal playtesting distribution only. For public distribution, use Steam, Epic Games Store or another public store.
        </p>
      </div>
      {manifestView !== null && <BuildFilesDialog view={manifestView} onClose={() => setManifestView(null)} />}
    </div>
  )
}

function ProjectCard(props: {
  project: ProjectWithBuildsInfo
  platform: string
  expanded: boolean
  builds: BuildInfo[]
  buildsLoading: boolean
  downloading: number | null
  progress: BuildProgress | null
  onToggle: () => void
  onShowFiles: (build: BuildInfo) => void
  onDownload: (build: BuildInfo) => void
}) {
  const { project, expanded } = props
  return (
    <li className="overflow-hidden rounded-xl border border-line bg-surface">
      <button
        type="button"
        aria-expanded={expanded}
        onClick={props.onToggle}
        className="flex w-full items-center gap-4 px-5 py-4 text-left hover:bg-subtle"
      >
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className="truncate text-base font-semibold text-ink">{project.repo_name}</span>
            <span className="shrink-0 rounded-full bg-accent/15 px-2 py-0.5 text-xs font-semibold text-accent-dim dark:text-accent">
              v{project.latest_version}
            </span>
          </div>
          {project.release_notes && <p className="truncate text-sm text-ink-2">{project.release_notes}</p>}
          <p className="mt-1 text-xs text-ink-3">
            {format_bytes(project.total_size)} · {build_age(project.published_at)} · {project.latest_platform} · {project.latest_config}
          </p>
        </div>
        <ChevronRight className={`h-5 w-5 shrink-0 text-ink-3 transition-transform ${expanded ? 'rotate-90' : ''}`} />
      </button>
      {expanded && (
        <div className="border-t border-line-subtle bg-page/40 px-5 py-3">
          {props.buildsLoading ? (
            <div role="status" aria-label="Loading builds" className="flex justify-center py-4 text-accent">
              <Spinner className="h-5 w-5" />
            </div>
          ) : props.builds.length === 0 ? (
            <p className="py-3 text-sm text-ink-3">No builds available for {props.platform}</p>
          ) : (
            <ul aria-label={`Builds of ${project.repo_name}`} className="divide-y divide-line-subtle">
              {props.builds.map((build) => (
                <BuildRow
                  key={build.id}
                  build={build}
                  downloading={props.downloading}
                  progress={props.progress}
                  onShowFiles={() => props.onShowFiles(build)}
                  onDownload={() => props.onDownload(build)}
                />
              ))}
            </ul>
          )}
        </div>
      )}
    </li>
  )
}

function BuildRow(props: {
  build: BuildInfo
  downloading: number | null
  progress: BuildProgress | null
  onShowFiles: () => void
  onDownload: () => void
}) {
  const { build, progress } = props
  const mine = props.downloading === build.id
  const percent = download_percent(progress)
  return (
    <li aria-label={`v${build.version}`} className="flex items-center gap-4 py-3">
      <div className="min-w-0 flex-1">
        <p className="text-sm text-ink">
          <span className="font-semibold">v{build.version}</span> <span className="text-ink-2">{build.config}</span>{' '}
          <span className="text-ink-3">{build.platform}</span>
        </p>
        {build.release_notes && <p className="truncate text-sm text-ink-2">{build.release_notes}</p>}
        <p className="text-xs text-ink-3">
          {format_bytes(build.total_size)} · {files_count(build.file_count)} · {build_age(build.created_at)}
        </p>
      </div>
      <Button tone="secondary" className="px-3 py-1.5 text-xs" title="Show file list" onClick={props.onShowFiles}>
        <FileText className="h-3.5 w-3.5" /> Files
      </Button>
      {mine ? (
        <div role="group" aria-label="Download progress" className="flex items-center gap-3">
          <div className="w-28 text-right">
            <p className="text-sm font-semibold text-accent-dim dark:text-accent">{percent === null ? '...' : `${String(percent)}%`}</p>
            <p className="text-xs text-ink-3">
              {progress === null ? 'starting' : `${format_bytes(progress.bytes_processed)} / ${format_bytes(progress.total_bytes)}`}
            </p>
          </div>
          <Button
            tone="danger"
            className="px-3 py-1.5 text-xs"
            onClick={() => request_cancel('cancel_download_build')}
          >
            Cancel
          </Button>
        </div>
      ) : (
        <Button
          className="px-3 py-1.5 text-xs"
          disabled={props.downloading !== null}
          title={props.downloading !== null ? 'Another download is in progress' : 'Download this build'}
          onClick={props.onDownload}
        >
          <Download className="h-3.5 w-3.5" /> Download
        </Button>
      )}
    </li>
  )
}

function BuildFilesDialog({ view, onClose }: { view: ManifestView; onClose: () => void }) {
  const { build } = view
  const fetchManifest = useCallback(
    () => invoke_command('get_build_manifest', { repoId: view.repoId, buildId: build.id }),
    [view.repoId, build.id],
  )
  const { data: manifest, loading, error } = useLoad(fetchManifest)
  const [filter, setFilter] = useState('')

  const files = manifest === undefined ? [] : (Array.isArray(manifest.files) ? manifest.files : []).filter((f) => matches_filter(f.path, filter))
  let body
  if (loading)
    body = (
      <div role="status" aria-label="Loading files" className="flex justify-center py-8 text-accent">
        <Spinner className="h-6 w-6" />
      </div>
    )
  else if (error !== '') body = <p className="py-4 text-sm text-danger"><ErrorText text={error} /></p>
  else if (files.length === 0) body = <p className="py-4 text-center text-sm text-ink-3">{filter !== '' ? 'No files match your filter' : 'No files in manifest'}</p>
  else
    body = (
      <table className="w-full table-fixed text-sm">
        <thead className="sticky top-0 bg-surface text-left text-xs uppercase tracking-wide text-ink-3">
          <tr>
            <th className="py-1.5 font-medium">Path</th>
            <th className="w-24 py-1.5 text-right font-medium">Size</th>
          </tr>
        </thead>
        <tbody>
          {files.map((file, i) => (
            <tr key={i} className="border-t border-line-subtle">
              <td className="truncate py-1 pr-3 font-mono text-xs text-ink" title={file.path}>
                {file.path}
              </td>
              <td className="py-1 text-right text-xs text-ink-2">{format_bytes(file.size)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    )

  const title = `Build files · v${build.version} (${build.platform} · ${build.config})`
  return (
    <Modal label={title} onEscape={onClose} box="flex max-h-[85vh] w-full max-w-3xl flex-col rounded-xl border">
        <header className="flex items-start gap-3 border-b border-line-subtle px-5 py-4">
          <div className="min-w-0 flex-1">
            <h2 className="text-lg font-semibold">{title}</h2>
            {manifest !== undefined && (
              <p className="text-xs text-ink-3">
                {(manifest.files ?? []).length} files · {format_bytes(build.total_size)}
                {manifest.executable_path && (
                  <>
                    {' · exe: '}
                    <code className="font-mono text-ink-2">{manifest.executable_path}</code>
                  </>
                )}
              </p>
            )}
          </div>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 text-ink-3 hover:text-ink">
            <X className="h-5 w-5" />
          </button>
        </header>
        <div className="px-5 pt-3">
          <input
            type="search"
            aria-label="Filter files"
            placeholder="Filter files..."
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            className={`${COMPACT_INPUT_CLASS} w-full`}
          />
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-5 py-3">{body}</div>
    </Modal>
  )
}
