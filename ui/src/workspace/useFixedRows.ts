// Windowing for lists of rows of one fixed height: only the rows in view, plus
// `overscan` rows beyond each end, are drawn. The list's height is observed;
// until the first report the list is taken to be `initialHeight` high. A new
// list draws the rows in view first and the rows beyond its ends in a
// transition after them, so that the screen that shows it appears at once.
import { startTransition, useCallback, useEffect, useRef, useState } from 'react'

export function visible_range(count: number, rowHeight: number, overscan: number, scrollTop: number, height: number) {
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight)
  const last = Math.ceil((Math.max(0, scrollTop) + height) / rowHeight)
  return { start: Math.max(0, first - overscan), end: Math.min(count, last + overscan) }
}

export function useFixedRows(count: number, rowHeight: number, overscan: number, initialHeight: number, minHeight = 0) {
  const [scrollTop, setScrollTop] = useState(0)
  const [height, setHeight] = useState(initialHeight)
  const observed = useRef<ResizeObserver | null>(null)

  const ref = useCallback(
    (element: HTMLDivElement | null) => {
      observed.current?.disconnect()
      observed.current = null
      if (element === null) return
      const measure = (h: number) => {
        if (h > 0) setHeight(Math.max(minHeight, h))
      }
      if (typeof ResizeObserver === 'undefined') {
        measure(element.clientHeight)
        return
      }
      // The observer reports the first height after the browser's own layout;
      // reading it here, in the middle of the commit, would force one more.
      observed.current = new ResizeObserver((entries) => measure(entries[0]?.contentRect.height ?? 0))
      observed.current.observe(element)
    },
    [minHeight],
  )

  useEffect(() => () => observed.current?.disconnect(), [])
  // Set in the first render's effects, a plain update would be drawn in the
  // same task as the first rows.
  const [shown, setShown] = useState(false)
  useEffect(() => startTransition(() => setShown(true)), [])

  const onScroll = useCallback((event: React.UIEvent<HTMLElement>) => setScrollTop(event.currentTarget.scrollTop), [])
  const { start, end } = visible_range(count, rowHeight, shown ? overscan : 0, scrollTop, height)
  // `scrolledTo`: a scroll the list made itself (to its end, say), drawn
  // in the same frame instead of after its scroll event.
  return { ref, onScroll, scrolledTo: setScrollTop, start, end, total: count * rowHeight, height }
}
