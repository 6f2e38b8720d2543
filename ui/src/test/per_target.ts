// Replies of one command that depend on one of its arguments (the project, the
// repository, the group a call is for), each of which a test can hold open and
// release later: how a reply for a target the screen has left arrives late.
import { act } from '@testing-library/react'
import type { FakeShell } from './fake-shell'

export interface TargetReplies {
  /** Calls for `value` made from now on wait until the returned function releases them. */
  hold(value: unknown): () => Promise<void>
}

export function replies_by(shell: FakeShell, name: string, key: string, reply: (value: unknown) => unknown): TargetReplies {
  const gates = new Map<unknown, Promise<void>>()
  shell.handle(name, async (args) => {
    const value = args[key]
    await gates.get(value)
    return JSON.stringify(reply(value))
  })
  return {
    hold(value) {
      let open: () => void = () => undefined
      gates.set(value, new Promise<void>((resolve) => (open = resolve)))
      return () => {
        gates.delete(value)
        return release(open)
      }
    },
  }
}

/** Runs `open`, which lets a held reply go, and waits until the page has taken it in. */
export async function release(open: () => void): Promise<void> {
  await act(async () => {
    open()
    // Lets the released reply travel through every await of the page before the test looks.
    for (let k = 0; k < 10; k++) await Promise.resolve()
  })
}
