// What every part of the workspace screen shares: the tabs' store, the channel
// that orders calls against the backend's current workspace, and whether the
// screen is still shown; and the one way a workspace command is called, for
// the tab it is made for.
import { useCallback, useContext, useEffect, useRef, useState, type MutableRefObject } from 'react'
import { invoke } from '../shell/bridge'
import type { CommandArgs, CommandMap, CommandName, CommandReply } from '../shell/shell_api'
import { CheckinRunsContext, CheckinRuns, type UploadPass } from './checkin_runs'
import { TabMemoryContext, TabStore } from './tab_store'
import { WorkspaceChannel } from './workspace_channel'

export const NO_REPOSITORY = 'No repository open'

/** The commands that act on a workspace: each call of one names its tab. */
type WorkspaceCommand = { [K in CommandName]: CommandMap[K] extends { workspace: true } ? K : never }[CommandName]
/**
 * The workspace commands a call for a tab may name: all but a check-in's
 * upload, which goes through `upload_checkin` with the pass its run hands out
 * (`CheckinRuns.upload`), so that a check-in its tab's close called off never
 * reaches the back end.
 */
export type TabCommand = Exclude<WorkspaceCommand, 'checkin_files'>
/** A workspace command's arguments but its tab. */
export type TabArgs<K extends TabCommand> = Omit<CommandArgs<K>, 'workspaceId'>
/** The arguments parameter of a call for a tab: left out when the command needs none but the tab. */
export type TabCallArgs<K extends TabCommand> = Record<never, never> extends TabArgs<K> ? [args?: TabArgs<K>] : [args: TabArgs<K>]
/** A function that calls a workspace command for tab `id`, as `in_workspace` does. */
export type TabCaller = <K extends TabCommand>(id: string, name: K, ...args: TabCallArgs<K>) => Promise<CommandReply<K>>

/**
 * The call of workspace command `name` for tab `id`'s workspace: the backend
 * acts on that one whichever tab is current by then (and fails once the tab
 * is closed). Every workspace call is made through here, so none depends on
 * which tab the backend takes as current when it arrives: a call made after
 * its screen went away, or after the user showed another tab, still acts on
 * its own.
 */
export function in_workspace<K extends TabCommand>(id: string, name: K, ...args: TabCallArgs<K>): Promise<CommandReply<K>> {
  return call_in(id, name, args[0] ?? {})
}

/** The upload of the check-in its run let through (`pass`), for that run's tab. */
export function upload_checkin(pass: UploadPass, args: Omit<CommandArgs<'checkin_files'>, 'workspaceId'>): Promise<CommandReply<'checkin_files'>> {
  return call_in(pass.id, 'checkin_files', args)
}

function call_in<K extends WorkspaceCommand>(id: string, name: K, args: object): Promise<CommandReply<K>> {
  return invoke(name, { ...args, workspaceId: id }) as Promise<CommandReply<K>>
}

export interface WorkspaceCore {
  store: TabStore
  /** The check-ins under way, which outlast the screen. */
  checkins: CheckinRuns
  channel: WorkspaceChannel
  /** False once the screen went away: late replies change nothing then. */
  mounted: MutableRefObject<boolean>
  /**
   * A call for tab `id` made while it is the backend's current workspace, so
   * that the screen's loads and refreshes order with the tab switches.
   */
  forTab: TabCaller
}

export function useWorkspaceCore(): WorkspaceCore {
  const kept = useContext(CheckinRunsContext)
  const [own] = useState(() => kept ?? new CheckinRuns())
  const checkins = kept ?? own
  const memory = useContext(TabMemoryContext)
  const [store] = useState(() => new TabStore(memory ?? undefined, checkins))
  const channel = useRef(new WorkspaceChannel()).current
  const mounted = useRef(true)

  useEffect(() => {
    mounted.current = true
    return () => {
      mounted.current = false
    }
  }, [])

  const forTab = useCallback<TabCaller>((id, name, ...args) => channel.forTab(id, () => in_workspace(id, name, ...args)), [channel])

  return { store, checkins, channel, mounted, forTab }
}
