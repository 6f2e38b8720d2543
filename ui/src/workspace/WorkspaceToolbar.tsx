// The bar under the repository tabs: the sub-tabs Files, History and Pending
// on the left; the engine tools, build publishing, Sync, Status and the
// "More actions" menu on the right.
import { ChevronDown, Download, MoreHorizontal, RefreshCw } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import { Button, COUNT_PILL } from '../components/controls'
import { count_text } from '../lib/format'
import { EngineMenuItems, EngineToolbar, type useEngineTools } from './EngineTools'
import { sync_badge, sync_button_title } from './pending'
import { PublishBuildButton, type usePublishBuild } from './PublishBuildDialog'
import type { SubTab } from './tab_store'

/** The views of the tab shown: Files, History and Pending, which carries the pending count. */
export function SubTabs({ subTab, pendingCount, onSubTab }: { subTab: SubTab; pendingCount: number; onSubTab: (sub: SubTab) => void }) {
  const button = (sub: SubTab, label: string, extra?: number) => (
    <button
      type="button"
      role="tab"
      aria-selected={subTab === sub}
      onClick={() => onSubTab(sub)}
      className={`flex items-center gap-1.5 border-b-2 px-3 py-2 text-sm font-medium ${
        subTab === sub ? 'border-accent text-accent' : 'border-transparent text-ink-3 hover:text-ink'
      }`}
    >
      {label}
      {/* A space between the label and its count: the tab reads "Pending 1,200", not "Pending1200" (the flex gap alone parts them only on screen). */}
      {extra !== undefined && extra > 0 && (
        <>
          {' '}
          <span className={`rounded-full px-1.5 text-xs ${COUNT_PILL}`}>{count_text(extra)}</span>
        </>
      )}
    </button>
  )

  return (
    <div role="tablist" aria-label="Views" className="float-left mt-0.5 flex text-left">
      {button('files', 'Files')}
      {button('history', 'History')}
      {button('pending', 'Pending', pendingCount)}
    </div>
  )
}

export function WorkspaceToolbar({
  subTab,
  pendingCount,
  onSubTab,
  engine,
  publish,
  pendingSync,
  busy,
  serverBusy,
  onSync,
  onStatus,
  onForceSync,
}: {
  subTab: SubTab
  pendingCount: number
  onSubTab: (sub: SubTab) => void
  engine: ReturnType<typeof useEngineTools>
  publish: ReturnType<typeof usePublishBuild>
  pendingSync: number
  busy: boolean
  /** Spins the Status icon. */
  serverBusy: boolean
  onSync: () => void
  onStatus: () => void
  onForceSync: () => void
}) {
  const [moreOpen, setMoreOpen] = useState(false)
  const moreMenu = useRef<HTMLDivElement>(null)

  // Closing the "More actions" menu on any press outside it.
  useEffect(() => {
    if (!moreOpen) return
    const outside = (e: MouseEvent) => {
      if (moreMenu.current && e.target instanceof Node && moreMenu.current.contains(e.target)) return
      setMoreOpen(false)
    }
    document.addEventListener('mousedown', outside)
    return () => document.removeEventListener('mousedown', outside)
  }, [moreOpen])

  return (
    // Publish Build, Sync, Status and the menu keep their place at the right of
    // the first row, and the views at its left, whatever else shows. The
    // engine tools (detected after the tab opens) have a row of their own
    // below, right-aligned, in every engine project's tab: a project whose
    // tools would fit between the views and Publish Build has them where
    // another project's are, in a bar of the same height, so a switch between
    // two projects moves nothing. Only a window too narrow for even that row
    // breaks the group itself.
    <div className="flow-root border-b border-line-subtle px-3 text-right">
      <SubTabs subTab={subTab} pendingCount={pendingCount} onSubTab={onSubTab} />
      <div className="float-right flex items-center gap-2 py-1.5 pl-2 text-left">
        <PublishBuildButton publish={publish} buildRunning={engine.build.running} />
        {/* Its tooltip only while it can be pressed: one kept while the sync it
            started runs stays over the download dialog that comes after the reply. */}
        <Button
          tone="primary"
          className="relative px-3 py-1.5 text-xs"
          title={busy ? undefined : sync_button_title(pendingSync)}
          disabled={busy}
          onClick={onSync}
        >
          <Download className="h-3.5 w-3.5" /> Sync
          {pendingSync > 0 && (
            <span data-testid="sync-badge" className={`absolute -right-2 -top-2 rounded-full px-1.5 text-[10px] font-bold ${COUNT_PILL}`}>
              {sync_badge(pendingSync)}
            </span>
          )}
        </Button>
        <Button
          tone="secondary"
          className="px-3 py-1.5 text-xs"
          title="Refresh server status (locks, other users' changes)"
          disabled={busy}
          onClick={onStatus}
        >
          <RefreshCw className={`h-3.5 w-3.5 ${serverBusy ? 'animate-spin' : ''}`} /> Status
        </Button>
        <div ref={moreMenu} className="relative">
          <Button tone="secondary" className="px-2 py-1.5 text-xs" aria-label="More actions" title="More actions" onClick={() => setMoreOpen(!moreOpen)}>
            <MoreHorizontal className="h-4 w-4" />
            <ChevronDown className="h-3 w-3" />
          </Button>
          {moreOpen && (
            <div role="menu" className="absolute right-0 z-20 mt-1 w-56 rounded-md border border-line bg-surface py-1 text-sm shadow-xl">
              <button
                type="button"
                role="menuitem"
                // As Sync: not while the tab syncs or loads.
                disabled={busy}
                onClick={() => {
                  setMoreOpen(false)
                  onForceSync()
                }}
                className="flex w-full flex-col px-3 py-1.5 text-left text-danger hover:bg-subtle disabled:cursor-default disabled:opacity-50 disabled:hover:bg-transparent"
              >
                Force Sync
                <span className="text-xs text-ink-3">overwrites local</span>
              </button>
              <EngineMenuItems tools={engine} onChosen={() => setMoreOpen(false)} />
            </div>
          )}
        </div>
      </div>
      {engine.info !== null && (
        <div className="clear-both flex justify-end pb-1.5 text-left">
          <EngineToolbar tools={engine} />
        </div>
      )}
    </div>
  )
}
