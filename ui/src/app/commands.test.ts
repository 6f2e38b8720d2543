import { describe, expect, it } from 'vitest'
import dispatch_source from '../../../src/main/dispatch.cpp?raw'
import { COMMANDS } from './commands'

// The names of the native dispatch table, read from its rows: `{"name", …}`
// for a hand-written command, `server_row("name")` for a descriptor row.
function native_command_names(): string[] {
  const table = /kCommands\{\{([\s\S]*?)\}\};/.exec(dispatch_source)
  if (table?.[1] === undefined) throw new Error('the command table of dispatch.cpp was not found')
  const names = [...table[1].matchAll(/\{"([a-z_]+)",|server_row\("([a-z_]+)"\)/g)].map((m) => m[1] ?? m[2] ?? '')
  if (names.length === 0) throw new Error('the command table of dispatch.cpp holds no rows the test can read')
  return names
}

describe('the page command map', () => {
  it('names exactly the commands of the native dispatch table', () => {
    const native = native_command_names()
    const mapped = Object.keys(COMMANDS)
    expect({
      missingFromMap: native.filter((name) => !mapped.includes(name)),
      unknownToBackend: mapped.filter((name) => !native.includes(name)),
    }).toEqual({ missingFromMap: [], unknownToBackend: [] })
  })
})
