// One press, one call for the text fields that send on Enter: a second Enter
// while the call runs sends nothing, nor does one that lands after the reply
// but before the page has drawn the cleared field.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { CommitCommentsThread } from '../history/CommitCommentsThread'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { open_repository_dialog, task_drawer } from '../test/quiet_views'

const enter = (field: HTMLElement) => fireEvent.keyDown(field, { key: 'Enter' })
const type = (field: HTMLElement, value: string) => fireEvent.change(field, { target: { value } })

interface Submit {
  name: string
  command: string
  replies: (shell: FakeShell) => void
  /** Shows the screen and fills what the call needs; returns the press, made twice. */
  prepare: () => Promise<() => void>
}

const SUBMITS: Submit[] = [
  {
    name: 'a commit comment by Enter',
    command: 'create_comment',
    replies: (s) => s.reply('list_comments', '[]'),
    prepare: async () => {
      render(<CommitCommentsThread repoId={4} commitHash="abc" commitMessage="m" onClose={() => undefined} />)
      await screen.findByText('No comments yet.')
      const field = screen.getByPlaceholderText('Write a comment…')
      type(field, 'hello')
      return () => enter(field)
    },
  },
  {
    name: 'a reply to a commit comment by Enter',
    command: 'create_comment',
    replies: (s) => s.reply('list_comments', JSON.stringify([{ id: 1, parent_id: null, author_name: 'ann', body: 'first', created_at: '2026-03-01T10:00:00Z' }])),
    prepare: async () => {
      render(<CommitCommentsThread repoId={4} commitHash="abc" commitMessage="m" onClose={() => undefined} />)
      fireEvent.click(await screen.findByRole('button', { name: 'Reply' }))
      const field = screen.getByPlaceholderText('Write a reply…')
      type(field, 'agreed')
      return () => enter(field)
    },
  },
  {
    name: 'a task comment by Enter',
    command: 'add_task_comment',
    replies: (s) => s.reply('list_task_comments', '[]').reply('list_assignable_users', '[]').reply('list_task_attachments', '[]'),
    prepare: async () => {
      render(task_drawer())
      const field = screen.getByPlaceholderText('Add a comment…')
      type(field, 'Looks right')
      return () => enter(field)
    },
  },
  {
    name: 'a repository made from a project folder by Enter',
    command: 'create_repository_from_folder',
    replies: (s) => s.reply('plugin:dialog|open', JSON.stringify('/home/ann/Shooter')),
    prepare: async () => {
      render(open_repository_dialog({ canCreate: true }))
      fireEvent.click(screen.getByRole('button', { name: /New Repository from a Project Folder/ }))
      const field = await screen.findByLabelText('Repository name')
      return () => enter(field)
    },
  },
]

describe('a send pressed twice while its call runs', () => {
  it.each(SUBMITS)('$name is sent once', async (s) => {
    const shell = installFakeShell()
    s.replies(shell)
    const press = await s.prepare()
    shell.hold(s.command)
    press()
    press()
    await waitFor(() => expect(shell.names()).toContain(s.command))
    press()
    await new Promise((resolve) => setTimeout(resolve, 20))
    expect(shell.names().filter((n) => n === s.command)).toHaveLength(1)
  })
})

interface Clearing {
  name: string
  command: string
  /** The command's reply: the record it made. */
  reply: string
  replies: (shell: FakeShell) => void
  /** Shows the screen; returns the field that sends on Enter. */
  prepare: () => Promise<HTMLElement>
}

const COMMENT = JSON.stringify({ id: 9, parent_id: null, author_name: 'ann', body: 'hello', created_at: '2026-03-02T10:00:00Z' })

const CLEARING: Clearing[] = [
  {
    name: 'a commit comment',
    command: 'create_comment',
    reply: COMMENT,
    replies: (s) => s.reply('list_comments', '[]'),
    prepare: async () => {
      render(<CommitCommentsThread repoId={4} commitHash="abc" commitMessage="m" onClose={() => undefined} />)
      await screen.findByText('No comments yet.')
      return screen.getByPlaceholderText('Write a comment…')
    },
  },
  {
    name: 'a reply to a commit comment',
    command: 'create_comment',
    reply: JSON.stringify({ id: 9, parent_id: 1, author_name: 'ann', body: 'agreed', created_at: '2026-03-02T10:00:00Z' }),
    replies: (s) => s.reply('list_comments', JSON.stringify([{ id: 1, parent_id: null, author_name: 'ann', body: 'first', created_at: '2026-03-01T10:00:00Z' }])),
    prepare: async () => {
      render(<CommitCommentsThread repoId={4} commitHash="abc" commitMessage="m" onClose={() => undefined} />)
      fireEvent.click(await screen.findByRole('button', { name: 'Reply' }))
      return screen.getByPlaceholderText('Write a reply…')
    },
  },
  {
    name: 'a task comment',
    command: 'add_task_comment',
    reply: JSON.stringify({ id: 9, task_id: 5, author: 'ann', body: 'hello', created_at: '2026-03-02T10:00:00Z' }),
    replies: (s) => s.reply('list_task_comments', '[]').reply('list_assignable_users', '[]').reply('list_task_attachments', '[]'),
    prepare: async () => {
      render(task_drawer())
      return screen.getByPlaceholderText('Add a comment…')
    },
  },
]

describe('a send pressed again between its reply and the next frame', () => {
  it.each(CLEARING)('$name is sent once, and the cleared field sends again only new text', async (c) => {
    const shell = installFakeShell()
    c.replies(shell)
    const field = await c.prepare()
    const sent = () => shell.names().filter((n) => n === c.command).length
    type(field, 'hello')
    const answer = shell.hold(c.command)
    enter(field)
    await waitFor(() => expect(sent()).toBe(1))
    // The reply is taken in while the page has not drawn since: the second
    // Enter reaches the handlers of the render that still shows the text.
    await act(async () => {
      answer.resolve(c.reply)
      for (let k = 0; k < 20; k++) await Promise.resolve()
      enter(field)
    })
    expect(sent()).toBe(1)
    const shown = () => screen.queryByPlaceholderText((field as HTMLInputElement).placeholder) as HTMLInputElement | null
    await waitFor(() => expect(shown()?.value ?? '').toBe(''))
    // Once the cleared field is on screen, the guard is free again.
    if (shown() !== null) {
      type(shown() as HTMLElement, 'more')
      shell.reply(c.command, c.reply.replace('"id":9', '"id":10'))
      enter(shown() as HTMLElement)
      await waitFor(() => expect(sent()).toBe(2))
    }
  })
})
