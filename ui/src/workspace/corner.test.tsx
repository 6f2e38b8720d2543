// The screen's notices, the build's banner and the publish's result share the
// corner of the view: one column, so that none is laid over another.
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { useState } from 'react'
import { describe, expect, it } from 'vitest'
import { PROJECT, shellDeps } from '../test/engine_fixture'
import { installFakeShell } from '../test/fake-shell'
import { BuildOutput, EngineToolbar, useEngineTools } from './EngineTools'
import { NoticeLayer } from './Notice'
import { PublishBuildButton, PublishBuildLayers, usePublishBuild } from './PublishBuildDialog'
import type { ProjectInfo } from './types'

function Screen() {
  const [projectInfo, setProjectInfo] = useState<ProjectInfo | null>(PROJECT)
  const tools = useEngineTools(shellDeps(projectInfo, setProjectInfo))
  const publish = usePublishBuild({ workspace: () => 'ws-1' })
  const [corner, setCorner] = useState<HTMLElement | null>(null)
  return (
    <>
      <EngineToolbar tools={tools} />
      <PublishBuildButton publish={publish} buildRunning={false} />
      <div className="relative">
        <NoticeLayer notices={[{ type: 'error', text: 'Nothing was checked in.' }]} corner={setCorner} />
      </div>
      <BuildOutput tools={tools} corner={corner} />
      <PublishBuildLayers publish={publish} corner={corner} />
    </>
  )
}

/** The classes that would lay an element over the others instead of in its column. */
const laid_over = (element: Element) => element.className.split(' ').filter((c) => /^(fixed|absolute|bottom-|right-|inset-)/.test(c))

describe('the corner of the workspace view', () => {
  it('stacks the notices, the build banner and the publish result in one column', async () => {
    const shell = installFakeShell()
      .reply('is_unreal_editor_running', 'false')
      .fail('ensure_ue_plugin', 'offline')
      .fail('compile_project', JSON.stringify({ error: 'No .uproject file found' }))
      .reply('list_packaged_configs', JSON.stringify(['Development']))
      .fail('publish_build', JSON.stringify({ error: 'Server unreachable' }))
    render(<Screen />)
    fireEvent.click(within(screen.getByRole('group', { name: 'Unreal Engine tools' })).getByRole('button', { name: /Compile/ }))
    const banner = await screen.findByRole('alert', { name: 'Build result' })

    fireEvent.click(screen.getByRole('button', { name: /Publish Build/ }))
    const dialog = await screen.findByRole('dialog', { name: 'Publish Build' })
    await waitFor(() => expect(within(dialog).queryByRole('status', { name: 'Looking for packaged builds' })).toBeNull())
    fireEvent.change(within(dialog).getByLabelText(/^Version/), { target: { value: '0.3.0' } })
    fireEvent.click(within(dialog).getByRole('button', { name: /^Publish$/ }))
    const toast = await screen.findByRole('alert', { name: 'Publish result' })
    expect(shell.names()).toContain('publish_build')

    const column = screen.getByTestId('notice-layer')
    const notice = screen.getByText('Nothing was checked in.').closest('[role=alert]')
    for (const message of [notice, banner, toast]) {
      expect(message !== null && column.contains(message)).toBe(true)
      expect(laid_over(message as Element)).toEqual([])
    }
  })
})
