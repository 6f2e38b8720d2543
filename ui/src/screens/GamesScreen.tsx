import { Gamepad2 } from 'lucide-react'
import { ScreenPlaceholder } from './Placeholder'

export function GamesScreen() {
  return (
    <ScreenPlaceholder title="Games" icon={<Gamepad2 className="h-6 w-6" />}>
      Published builds of your projects appear here, ready to download and play.
    </ScreenPlaceholder>
  )
}
