// One press, one call for the text fields that send on Enter: a second Enter
// while the call runs sends nothing.
import { fireEvent, render, screen, waitFor } from '@testing-library/react'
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
