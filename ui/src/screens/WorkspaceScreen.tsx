// The workspace: repository tabs, files, pending changes and transfers.
// Until it is built the route shows its frame.
import { FolderGit2 } from 'lucide-react'
import { ScreenPlaceholder } from './Placeholder'

export function WorkspaceScreen() {
  return (
    <ScreenPlaceholder title="Workspace" icon={<FolderGit2 className="h-6 w-6" />}>
      Open a repository to see its files and pending changes here.
    </ScreenPlaceholder>
  )
}
