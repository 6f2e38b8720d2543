// Checked by the type check (tsc), never run: the calls the command map must
// refuse. Each line below fails to compile, and `@ts-expect-error` turns that
// into success; a line that compiled would fail the type check instead.
import { invoke_command } from '../shell/shell_api'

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

declare function await_reply<T>(reply: Promise<T>): T
