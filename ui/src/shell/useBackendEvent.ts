// A component's subscription to a backend event for as long as it is shown.
// Going away ends the subscription, also when the shell has not confirmed it
// yet; the handler always sees the component's latest props.
import { useEffect, useRef } from 'react'
import { listen } from './bridge'

export function useBackendEvent<T = unknown>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler)
  latest.current = handler
  useEffect(() => listen<T>(event, (record) => latest.current(record.payload)), [event])
}
