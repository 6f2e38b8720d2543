// Checked by the type check (tsc), never run: the calls the command map must
// refuse. Each line below fails to compile, and `@ts-expect-error` turns that
// into success; a line that compiled would fail the type check instead.
import { invoke_command } from '../shell/shell_api'
import type { useFileOperations } from '../workspace/useFileOperations'
import { in_workspace, upload_checkin, type WorkspaceCore } from '../workspace/workspace_core'

export function refused_calls(): void {
  // @ts-expect-error a name the backend does not know
  void invoke_command('get_curent_user')
  // @ts-expect-error a required argument left out
  void invoke_command('get_board')
  // @ts-expect-error an argument of the wrong type
  void invoke_command('get_board', { repoId: '3' })
  // @ts-expect-error an argument the command does not read
  void invoke_command('get_board', { repoId: 3, taskId: 4 })
  // @ts-expect-error arguments to a command that reads none
  void invoke_command('check_auth', { force: true })
  // @ts-expect-error the reply read as another record
  const board: string = await_reply(invoke_command('get_board', { repoId: 3 }))
  void board
}

// A workspace command's call names its tab: without it, the backend would
// act on whichever tab is current when the call arrives.
export function refused_workspace_calls(core: WorkspaceCore, ops: ReturnType<typeof useFileOperations>): void {
  // @ts-expect-error a workspace command called without its tab
  void invoke_command('checkin_files', { paths: [], message: 'm', deletePaths: [] })
  // @ts-expect-error a workspace command that reads nothing else, called without its tab
  void invoke_command('compile_project')
  // @ts-expect-error a check-in sent beside its run, which alone sends nothing once its tab's close called it off
  void in_workspace('w1', 'checkin_files', { paths: [], message: 'm', deletePaths: [] })
  // @ts-expect-error the same, for a tab
  void core.forTab('w1', 'checkin_files', { paths: [], message: 'm', deletePaths: [] })
  // @ts-expect-error a check-in's upload without the pass its run hands out
  void upload_checkin({ id: 'w1' }, { paths: [], message: 'm', deletePaths: [] })
  // @ts-expect-error a command that is not a workspace's, called as one
  void in_workspace('w1', 'get_board', { repoId: 3 })
  // @ts-expect-error a name the backend does not know, for a tab
  void core.forTab('w1', 'list_fles')
  // @ts-expect-error an argument of the wrong type, for a tab
  void core.forTab('w1', 'checkout_files', { paths: 'a.uasset' })
  // @ts-expect-error a required argument left out, for a tab
  void in_workspace('w1', 'set_unreal_engine_path')
  // @ts-expect-error the reply read as another record, for a tab
  const code: string = await_reply(in_workspace('w1', 'compile_project'))
  void code
  // @ts-expect-error a command that is not a changelist's
  void ops.changelistCall('w1', 'delete_workspace', { workspaceId: 'w1' })
  // @ts-expect-error a changelist command with another one's arguments
  void ops.changelistCall('w1', 'delete_changelist', { name: 'x', description: '' })
}

declare function await_reply<T>(reply: Promise<T>): T
