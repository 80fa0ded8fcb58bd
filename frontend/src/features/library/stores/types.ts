/** The install record of one tool as the launcher lists it (only the fields the frontend reads). */
export interface InstallManifest {
  tool_id: string
  version: string
  size_bytes: number
  [key: string]: unknown
}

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
