// What every part of the workspace screen shares: the tabs' store, the channel
// that orders calls against the backend's current workspace, and whether the
// screen is still shown.
import { useCallback, useContext, useEffect, useRef, useState, type MutableRefObject } from 'react'
import {
  invoke_command,
  invoke_command_with,
  type CommandArgs,
  type CommandCallArgs,
  type CommandCaller,
  type CommandName,
  type CommandReply,
} from '../shell/shell_api'
import { CheckinRunsContext, CheckinRuns } from './checkin_runs'
import { FolderMemoryContext, TabStore } from './tab_store'
import { WorkspaceChannel } from './workspace_channel'

export const NO_REPOSITORY = 'No repository open'

/** The commands whose call may name the workspace it acts on (`workspaceId`). */
type InWorkspaceCommand = {
  [K in CommandName]: string extends keyof CommandArgs<K> ? never : 'workspaceId' extends keyof CommandArgs<K> ? K : never
}[CommandName]

/**
 * A call that names tab `id`'s workspace: the backend acts on that one
 * whichever tab is current by then, and fails once the tab is closed. A
 * dialog's calls, for the tab it was opened for.
 */
export function in_workspace<K extends InWorkspaceCommand>(id: string, name: K, ...args: CommandCallArgs<K>): Promise<CommandReply<K>> {
  return invoke_command_with(name, { ...(args[0] ?? {}), workspaceId: id } as CommandArgs<K>)
}

export interface WorkspaceCore {
  store: TabStore
  /** The check-ins under way, which outlast the screen. */
  checkins: CheckinRuns
  channel: WorkspaceChannel
  /** False once the screen went away: late replies change nothing then. */
  mounted: MutableRefObject<boolean>
  /** A call the backend answers for its current workspace, made for tab `id`. */
  forTab: <K extends CommandName>(id: string, name: K, ...args: CommandCallArgs<K>) => Promise<CommandReply<K>>
  /** A short call answered for the active tab's workspace; refused when no tab is open. */
  forActive: CommandCaller
  /** A long call (a build, a transfer) started for the active tab's workspace; refused when no tab is open. */
  startForActive: CommandCaller
}

export function useWorkspaceCore(): WorkspaceCore {
  const folders = useContext(FolderMemoryContext)
  const [store] = useState(() => new TabStore(folders ?? undefined))
  const kept = useContext(CheckinRunsContext)
  const [own] = useState(() => kept ?? new CheckinRuns())
  const checkins = kept ?? own
  const channel = useRef(new WorkspaceChannel()).current
  const mounted = useRef(true)

  useEffect(() => {
    mounted.current = true
    return () => {
      mounted.current = false
    }
  }, [])

  const forTab = useCallback(
    <K extends CommandName>(id: string, name: K, ...args: CommandCallArgs<K>) =>
      channel.forTab(id, () => invoke_command(name, ...args)),
    [channel],
  )

  const forActive: CommandCaller = (name, ...args) => {
    const id = store.get().active
    return id === null ? Promise.reject(new Error(NO_REPOSITORY)) : forTab(id, name, ...args)
  }
  const startForActive: CommandCaller = (name, ...args) => {
    const id = store.get().active
    return id === null ? Promise.reject(new Error(NO_REPOSITORY)) : channel.startFor(id, () => invoke_command(name, ...args))
  }

  return { store, checkins, channel, mounted, forTab, forActive, startForActive }
}
