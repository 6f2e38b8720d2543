import { LayoutGrid } from 'lucide-react'
import { ScreenPlaceholder } from './Placeholder'

export function ProductionScreen() {
  return (
    <ScreenPlaceholder title="Production" icon={<LayoutGrid className="h-6 w-6" />}>
      Tasks, activity and the watchlist of a project appear here.
    </ScreenPlaceholder>
  )
}
