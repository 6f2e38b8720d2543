// What the workspace screen hands the engine tools (and, through them, the
// editor binaries): its project info and how their calls reach the backend.
import type { CommandCaller } from '../shell/shell_api'
import type { ProjectInfo, ResultMessage } from './types'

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
