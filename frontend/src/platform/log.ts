import type { BackendLogRecord } from './events'
import { invoke, listen } from './ipc'

// Level numbers of the launcher's logger.
export const LogLevel = { Info: 3, Warn: 4, Error: 5 } as const
export type LogLevelValue = (typeof LogLevel)[keyof typeof LogLevel]

/** Writes one record to the launcher's log (its target starts with "webview"). */
export async function writeLog(level: LogLevelValue, message: string): Promise<void> {
  await invoke('plugin:log|log', { level, message })
}

/** Backend errors and warnings forwarded to the frontend. */
export function onBackendLog(handler: (record: BackendLogRecord) => void): Promise<() => void> {
  return listen('log://log', handler)
}
