// Every event the launcher sends the frontend, with its payload, in one place: `listen` is typed from this map as
// `invoke` is typed from CommandMap, so an unknown event name or a misread payload field does not compile. The
// launcher's command areas, window and plugins send these shapes; ipc-contract.md describes them, and a change here
// goes with a change there.

/** An installation's download figures; "cancelled" once its download was cancelled. */
export interface DownloadProgress {
  tool_id: string
  downloaded: number
  total: number | null
  speed_bps: number
  state: 'running' | 'cancelled'
}

/** An installation is complete: `archive_path` is its install folder, `sha256` that of its signed build manifest. */
export interface DownloadDone {
  tool_id: string
  archive_path: string
  sha256: string
}

/** A started tool is running. */
export interface LaunchStart {
  tool_id: string
  pid: number
}

/** A started tool has ended: its exit code (null when a signal ended it) and how long it ran. */
export interface LaunchExit {
  tool_id: string
  pid: number
  exit_code: number | null
  playtime_ms: number
}

/** A backend error (5) or warning (4) forwarded to the page. */
export interface BackendLogRecord {
  level: number
  message: string
}

/** Event name → payload. */
export interface EventMap {
  'download://progress': DownloadProgress
  'download://done': DownloadDone
  'launch://start': LaunchStart
  'launch://exit': LaunchExit
  /** The sign-in listener's "tanvo://auth/callback?..." link. */
  'oauth://callback': string
  /** The links of a link opened while the launcher runs (a second start's included). */
  'deep-link://new-url': string[]
  'log://log': BackendLogRecord
  /** Physical pixels of the window "main". */
  'window://resized': { width: number; height: number }
  /** True when the window "main" gained the focus. */
  'window://focus-changed': boolean
}

export type EventName = keyof EventMap
export type EventPayload<E extends EventName> = EventMap[E]
