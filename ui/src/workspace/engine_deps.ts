// What the workspace screen hands the engine tools (and, through them, the
// editor binaries): its project info and how their calls reach the backend.
import type { MutableRefObject } from 'react'
import type { CommandCaller } from '../shell/shell_api'
import type { ProjectInfo, ResultMessage } from './types'
import { StaleTab } from './workspace_channel'

export interface EngineDeps {
  projectInfo: ProjectInfo | null
  setProjectInfo: (info: ProjectInfo | null) => void
  /** A short call answered for the active workspace. */
  call: CommandCaller
  /** A long call (a build) started for the active workspace. */
  start: CommandCaller
  setNotice: (message: ResultMessage) => void
  /** The active tab's workspace id. */
  activeWorkspace?: () => string | null
}

/**
 * A build of several steps belongs to the tab it started on (`tab`, the one
 * shown then): the check, called before each later step, throws `StaleTab`
 * once another tab is shown, since the backend would run the step for it.
 */
export function still_on(deps: MutableRefObject<EngineDeps>, tab = deps.current.activeWorkspace?.() ?? null): () => void {
  return () => {
    if ((deps.current.activeWorkspace?.() ?? null) !== tab) throw new StaleTab()
  }
}
