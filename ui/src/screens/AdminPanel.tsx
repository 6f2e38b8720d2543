import { Shield } from 'lucide-react'
import { ScreenPlaceholder } from './Placeholder'

export function AdminPanel() {
  return (
    <ScreenPlaceholder title="Administration" icon={<Shield className="h-6 w-6" />}>
      Users, permissions, repositories and the server are administered here.
    </ScreenPlaceholder>
  )
}
