// What the workspace screen hands the engine tools (and, through them, the
// editor binaries): its project info and the tab it shows, which a press of
// the tools acts on and names in its calls.
import type { MutableRefObject } from 'react'
import type { CheckinRuns } from './checkin_runs'
import type { ProjectInfo, ResultMessage } from './types'
import { StaleTab } from './workspace_channel'

export interface EngineDeps {
  projectInfo: ProjectInfo | null
  /**
   * Keeps `info` as the project of tab `id`: the tab a detection was made
   * for, taken when the action began, which another tab shown by the answer
   * (a question, a chooser, a slow reply) does not change.
   */
  setProjectInfo: (id: string, info: ProjectInfo | null) => void
  /** Says `message` on tab `tab`: the one the action that ends with it began on. */
  setNotice: (tab: string | null, message: ResultMessage) => void
  /** The active tab's workspace id. */
  activeWorkspace: () => string | null
  /** Tab `id`'s label as the tab bar shows it: the build console names the workspace a build runs for. */
  tabLabel: (id: string) => string
  /** The runs of the tabs, which their closes read (none given: the tools' own). */
  runs?: CheckinRuns
}

/**
 * A build of several steps belongs to the tab it started on (`tab`, the one
 * shown then), which each step names: the check, called before each later
 * step, throws `StaleTab` once another tab is shown, since what the steps
 * find (the project, the console's lines) would be shown on that one.
 */
export function still_on(deps: MutableRefObject<EngineDeps>, tab: string): () => void {
  return () => {
    if (deps.current.activeWorkspace() !== tab) throw new StaleTab()
  }
}
