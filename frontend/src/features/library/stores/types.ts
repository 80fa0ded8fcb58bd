export type InstallState = 'queued' | 'running' | 'done' | 'error' | 'cancelled'

/** One download or installation as the interface shows it. */
export interface InstallEntry {
  toolId: string
  toolTitle: string
  version: string
  state: InstallState
  downloaded: number
  total: number | null
  speedBps: number
  archivePath?: string
  error?: string
  /** When `downloaded` last changed (milliseconds since the epoch): a download that stands still says so. */
  movedAt?: number
}
