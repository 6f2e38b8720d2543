import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { card } from '../test/board_fixture'
import { installFakeShell } from '../test/fake-shell'
import { release } from '../test/per_target'
import { AddToTaskDialog } from './AddToTaskDialog'

describe('AddToTaskDialog', () => {
  it.each([
    { way: 'a new task', press: () => fireEvent.click(screen.getByRole('button', { name: /Create & link/ })) },
    { way: 'an existing task', press: () => fireEvent.click(screen.getByRole('button', { name: 'Rig the hero' })) },
  ])('a link to $way that answers after the dialog was closed closes no dialog opened since', async ({ press }) => {
    const shell = installFakeShell()
      .reply('get_board', JSON.stringify({ columns: [], tasks: [card(11, 1, 'Rig the hero')] }))
      .reply('create_task', JSON.stringify(card(12, 1, 'Hero.uasset')))
    const gate = shell.hold('add_task_link')
    const onClose = vi.fn()
    const { unmount } = render(<AddToTaskDialog repoId={4} filePath="Content/Hero.uasset" onClose={onClose} />)
    await screen.findByRole('button', { name: 'Rig the hero' })
    press()
    await waitFor(() => expect(shell.names()).toContain('add_task_link'))
    unmount()
    await release(() => gate.resolve(JSON.stringify(card(11, 1, 'Rig the hero'))))
    expect(onClose).not.toHaveBeenCalled()
  })
})
