// Views as the page tests show them on their own: every callback does
// nothing, so a test looks only at the calls the view makes.
import type { ComponentProps } from 'react'
import { TaskDetailDrawer } from '../production/TaskDetailDrawer'
import { OpenRepositoryDialog } from '../workspace/OpenRepositoryDialog'
import { card, column } from './board_fixture'

const nothing = () => undefined

/** Task 5 of repository 4, opened by ann without the manage right. */
export function task_drawer() {
  return (
    <TaskDetailDrawer
      repoId={4}
      task={card(5, 1, 'T')}
      columns={[column(1, 'To do', 0)]}
      user="ann"
      canManage={false}
      onClose={nothing}
      onSaved={nothing}
      onDeleted={nothing}
    />
  )
}

/** The open-repository dialog with no repository, no open tab and no error; `over` sets the rest. */
export function open_repository_dialog(over: Partial<ComponentProps<typeof OpenRepositoryDialog>> = {}) {
  return (
    <OpenRepositoryDialog
      repositories={[]}
      openCounts={new Map()}
      knownPaths={new Map()}
      canCreate={false}
      error=""
      setError={nothing}
      refreshing={false}
      onRefresh={nothing}
      onOpened={nothing}
      onSwitchTo={nothing}
      onClose={nothing}
      {...over}
    />
  )
}
