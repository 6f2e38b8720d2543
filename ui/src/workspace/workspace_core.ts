// What every part of the workspace screen shares: the tabs' store, the channel
// that orders calls against the backend's current workspace, and whether the
// screen is still shown.
import { useCallback, useEffect, useRef, type MutableRefObject } from 'react'
import { invoke_command } from '../shell/shell_api'
import { TabStore } from './tab_store'
import { WorkspaceChannel } from './workspace_channel'

export const NO_REPOSITORY = 'No repository open'

export interface WorkspaceCore {
  store: TabStore
  channel: WorkspaceChannel
  /** False once the screen went away: late replies change nothing then. */
  mounted: MutableRefObject<boolean>
  /** A call the backend answers for its current workspace, made for tab `id`. */
  forTab: <T>(id: string, name: string, args?: object) => Promise<T>
  /** A short call answered for the active tab's workspace. */
  activeCall: <T>(name: string, args?: object) => Promise<T>
  /** A long call (a build, a transfer) started for the active tab's workspace. */
  activeStart: <T>(name: string, args?: object) => Promise<T>
}

export function useWorkspaceCore(): WorkspaceCore {
  const store = useRef(new TabStore()).current
  const channel = useRef(new WorkspaceChannel()).current
  const mounted = useRef(true)

  useEffect(() => {
    mounted.current = true
    return () => {
      mounted.current = false
    }
  }, [])

  const forTab = useCallback(
    <T,>(id: string, name: string, args: object = {}) => channel.forTab(id, () => invoke_command<T>(name, args)),
    [channel],
  )

  const activeCall = <T,>(name: string, args?: object) => {
    const id = store.get().active
    return id === null ? Promise.reject(new Error(NO_REPOSITORY)) : forTab<T>(id, name, args)
  }
  const activeStart = <T,>(name: string, args?: object) => {
    const id = store.get().active
    return id === null ? Promise.reject(new Error(NO_REPOSITORY)) : channel.startFor(id, () => invoke_command<T>(name, args))
  }

  return { store, channel, mounted, forTab, activeCall, activeStart }
}
