// The production views of one repository of the active account: the user's
// own tasks across repositories, the task board, activity and path watches.
import { useEffect, useState } from 'react'
import { COMPACT_INPUT_CLASS, Spinner } from '../components/controls'
import { ActivityPanel } from '../production/ActivityPanel'
import { MyTasksView } from '../production/MyTasksView'
import { TaskBoard } from '../production/TaskBoard'
import type { RepositoryInfo } from '../production/types'
import { invoke_command } from '../shell/shell_api'
import { session } from '../sign_in/session'
import { WatchlistPanel } from '../watchlist/WatchlistPanel'

export type ProductionView = 'mytasks' | 'board' | 'activity' | 'watchlist'

const TABS: Array<{ view: ProductionView; label: string }> = [
  { view: 'mytasks', label: 'My tasks' },
  { view: 'board', label: 'Board' },
  { view: 'activity', label: 'Activity' },
  { view: 'watchlist', label: 'Watchlist' },
]

export function manages_board(role: string | null | undefined): boolean {
  return role === 'admin' || role === 'lead'
}

export function ProductionScreen() {
  const [repositories, setRepositories] = useState<RepositoryInfo[]>([])
  const [repoId, setRepoId] = useState<number | null>(null)
  const [user, setUser] = useState('')
  const [canManage, setCanManage] = useState(false)
  const [view, setView] = useState<ProductionView>('board')
  const [loading, setLoading] = useState(true)

  useEffect(() => {
    let live = true
    void (async () => {
      try {
        const me = await session.current()
        if (!live) return
        setUser(me.username)
        setCanManage(manages_board(me.role))
        const repos = await invoke_command('list_repositories')
        if (!live) return
        setRepositories(repos)
        if (repos[0] !== undefined) setRepoId(Number(repos[0].id))
      } catch {
        // What was obtained stays; the screen says what it lacks.
      }
      if (live) setLoading(false)
    })()
    return () => {
      live = false
    }
  }, [])

  if (loading) {
    return (
      <div role="status" aria-label="Loading" className="flex h-full items-center justify-center text-accent">
        <Spinner className="h-8 w-8" />
      </div>
    )
  }

  return (
    <div className="flex h-full min-h-0 flex-col gap-4 p-6">
      <header className="flex items-center gap-4">
        <h1 className="text-xl font-semibold text-ink">Production</h1>
        {repositories.length > 0 && (
          <select
            aria-label="Repository"
            className={COMPACT_INPUT_CLASS}
            value={repoId ?? ''}
            onChange={(e) => setRepoId(Number(e.target.value))}
          >
            {repositories.map((r) => (
              <option key={r.id} value={r.id}>
                {r.name}
              </option>
            ))}
          </select>
        )}
      </header>
      {repoId === null ? (
        <p className="text-sm text-ink-3">No repository available.</p>
      ) : (
        <>
          <nav role="tablist" className="flex gap-1 border-b border-line">
            {TABS.map((tab) => (
              <button
                key={tab.view}
                type="button"
                role="tab"
                aria-selected={view === tab.view}
                onClick={() => setView(tab.view)}
                className={`-mb-px border-b-2 px-3 py-2 text-sm ${
                  view === tab.view ? 'border-accent font-semibold text-ink' : 'border-transparent text-ink-2 hover:text-ink'
                }`}
              >
                {tab.label}
              </button>
            ))}
          </nav>
          <div className="min-h-0 flex-1">
            {view === 'mytasks' && (
              <MyTasksView
                repositories={repositories}
                user={user}
                onOpen={(id) => {
                  setRepoId(id)
                  setView('board')
                }}
              />
            )}
            {view === 'board' && <TaskBoard key={repoId} repoId={repoId} user={user} canManage={canManage} />}
            {view === 'activity' && <ActivityPanel repoId={repoId} />}
            {view === 'watchlist' && <WatchlistPanel key={repoId} repoId={repoId} />}
          </div>
        </>
      )}
    </div>
  )
}
