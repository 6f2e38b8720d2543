// The C++ project the engine tools' tests open, and the tools' wiring: one
// tab shown, 'ws-1', and every notice lands in `notices` (a test's afterEach
// empties it).
import type { EngineDeps } from '../workspace/engine_deps'
import type { ProjectInfo, ResultMessage } from '../workspace/types'

export const PROJECT: ProjectInfo = {
  project_name: 'Shooter',
  uproject_path: '/w/Shooter.uproject',
  is_cpp: true,
  engine_association: '5.4',
  engine_path: '/opt/UE_5.4',
}

export const notices: ResultMessage[] = []

/** How a plug-in check fails when the vendor's feed cannot be reached. */
export const PLUGIN_FEED_DOWN = 'Network error: error sending request for url (https://downloads.quarvell.test/downloads/plugin-ue/latest.json)'

export function shellDeps(projectInfo: ProjectInfo | null, setProjectInfo: (info: ProjectInfo | null) => void): EngineDeps {
  return { projectInfo, setProjectInfo: (_, info) => setProjectInfo(info), setNotice: (_, m) => notices.push(m), activeWorkspace: () => 'ws-1', tabLabel: () => 'Game' }
}
