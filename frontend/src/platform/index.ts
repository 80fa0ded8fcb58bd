export { invoke, listen, IpcError } from './ipc'
export type { TanvoBridge } from './ipc'
export { LAUNCHER_COMMANDS } from './commands'
export type { BackendLogRecord, DownloadDone, DownloadProgress, EventMap, EventName, EventPayload, LaunchExit, LaunchStart } from './events'
export type {
  AgeBracketText,
  CommandArgs,
  CommandMap,
  CommandName,
  CommandResult,
  InstalledFile,
  InstallManifest,
  LauncherCommand,
  PluginCommand,
} from './commands'
export * from './storeFile'
export * from './sql'
export * from './deepLink'
export * from './updater'
export * from './process'
export * from './autostart'
export * from './log'
export * from './app'
export * from './dialog'
export * from './opener'
export * from './window'
export * from './webview'
