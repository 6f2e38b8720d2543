// The passing messages of the workspace screen (its notices, a build's
// banner, a publish's result) share one corner: they stack in one column
// there, the newest below, so that none covers another. The column is the
// screen's notice layer, which gives its slot for the others; a message
// drawn without one (a part shown on its own) takes the window's corner.
import { createPortal } from 'react-dom'
import type { ReactElement } from 'react'

/** The slot of the notice layer where the other passing messages go, while the layer is drawn. */
export type Corner = HTMLElement | null

export function InCorner({ corner, children }: { corner: Corner | undefined; children: ReactElement }) {
  if (corner) return createPortal(children, corner)
  return <div className="fixed bottom-4 right-4 z-40 max-w-md">{children}</div>
}
