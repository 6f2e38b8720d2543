// The frame of a screen whose content comes later: its title and a line.
import type { ReactNode } from 'react'

export function ScreenPlaceholder({ title, icon, children }: { title: string; icon: ReactNode; children: ReactNode }) {
  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-3 border-b border-line-subtle px-8 py-5">
        <span className="text-accent">{icon}</span>
        <h1 className="text-xl font-semibold text-ink">{title}</h1>
      </header>
      <div className="flex flex-1 items-center justify-center p-8">
        <p className="max-w-md text-center text-sm text-ink-3">{children}</p>
      </div>
    </div>
  )
}
