import { useEffect, useState } from 'react'
import { stallIn } from '../format'
import type { InstallEntry } from '../types'

/** Whether a running download has received nothing for a few seconds; changes by itself when that time comes. */
export function useStalled(entry: InstallEntry | undefined): boolean {
  const wait = stallIn(entry)
  const [, redraw] = useState(0)
  useEffect(() => {
    if (wait === null || wait === 0) return
    const t = setTimeout(() => redraw((n) => n + 1), wait)
    return () => clearTimeout(t)
  }, [wait, entry?.movedAt])
  return wait === 0
}
