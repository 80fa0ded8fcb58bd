// Every command the frontend sends to the launcher, with its argument object and its answer, in one place:
// `invoke` is typed from this map, so an unknown name, a missing or misspelt argument or a wrong use of the
// answer does not compile. The launcher's command table and plugins own these shapes; ipc-contract.md describes
// them, and a change here goes with a change there.

/** A command that takes no arguments: it is called without an object, or with an empty one. */
type NoArgs = Record<string, never>

/** What the age gate reads; "none" when no bracket is known. */
export type AgeBracketText = 'under-13' | '13-15' | '16-17' | '18-plus' | 'none'

/** One file of an installed tool as the install record lists it. */
export type InstalledFile = {
  path: string
  sha256: string
  size_bytes: number
  mtime_secs: number
}

/** The record the launcher writes for an installed tool (its keys as stored, snake_case). */
export type InstallManifest = {
  tool_id: string
  version: string
  install_dir: string
  installed_at: number
  size_bytes: number
  files: InstalledFile[]
}

/** An update the feed offers; `rid` names it in later calls. */
export interface LauncherUpdateInfo {
  rid: number
  currentVersion: string
  version: string
  date: string | null
  body: string | null
}

/** The window the frontend names; the launcher takes the calling window when it is left out. */
type WindowArgs = { label?: string }
type StoreArgs = { rid: number }
type StoreKeyArgs = { rid: number; key: string }
type SqlQueryArgs = { db: string; query: string; values?: unknown[] | null }

/** Command name → { args, result }. Optional arguments may be left out or sent as null where the type says so. */
export interface CommandMap {
  // The launcher's own command table.
  age_bracket: { args: NoArgs; result: AgeBracketText }
  launch_tool: { args: { toolId: string; toolSlug: string }; result: number }
  list_running: { args: NoArgs; result: string[] }
  install_build: {
    args: {
      toolId: string
      manifestUrl: string
      authToken?: string | null
      deviceToken?: string | null
      installRootOverride?: string | null
    }
    result: InstallManifest
  }
  set_tray_user: { args: { name?: string | null }; result: null }
  list_manifests: { args: NoArgs; result: InstallManifest[] }
  uninstall_tool: { args: { toolId: string }; result: null }
  cancel_download: { args: { toolId: string }; result: null }
  set_tray_running: { args: { names: string[] }; result: null }
  /** The texts of what could not be removed. */
  remove_local_data: { args: NoArgs; result: string[] }
  package_update_mode: { args: NoArgs; result: boolean }
  default_install_root: { args: NoArgs; result: string }
  /** The port the sign-in listener is bound to. */
  start_oauth_listener: { args: NoArgs; result: number }
  /** The installed update's version. */
  install_package_update: { args: { rid: number }; result: string }
  setup_network_protection: { args: { toolId: string; toolSlug: string }; result: null }

  // Framework plugins.
  'plugin:app|version': { args: NoArgs; result: string }
  'plugin:app|name': { args: NoArgs; result: string }
  'plugin:app|identifier': { args: NoArgs; result: string }
  /** "deb", "rpm", "appimage", or null when the install kind is unknown. */
  'plugin:app|bundle_type': { args: NoArgs; result: 'deb' | 'rpm' | 'appimage' | null }

  'plugin:autostart|is_enabled': { args: NoArgs; result: boolean }
  'plugin:autostart|enable': { args: NoArgs; result: null }
  'plugin:autostart|disable': { args: NoArgs; result: null }

  'plugin:deep-link|get_current': { args: NoArgs; result: string[] | null }

  /** A folder chooser with `directory`, else a file chooser; null when cancelled. */
  'plugin:dialog|open': { args: { directory?: boolean; defaultPath?: string; title?: string }; result: string | null }

  /** `level`: 3 info, 4 warn, 5 error (3 when left out). */
  'plugin:log|log': { args: { level?: number; message: string; location?: string }; result: null }

  'plugin:opener|open_url': { args: { url: string }; result: null }

  /** These two end the launcher: they never answer. */
  'plugin:process|exit': { args: { code?: number | null }; result: never }
  'plugin:process|restart': { args: NoArgs; result: never }

  /** The store's resource number; loading an open path gives that store's number. */
  'plugin:store|load': { args: { path: string; options?: { defaults?: unknown } }; result: number }
  /** [value, present]: [null, false] when the key is absent. */
  'plugin:store|get': { args: StoreKeyArgs; result: [unknown, boolean] }
  'plugin:store|set': { args: StoreKeyArgs & { value?: unknown }; result: null }
  /** Whether the key was there. */
  'plugin:store|delete': { args: StoreKeyArgs; result: boolean }
  'plugin:store|has': { args: StoreKeyArgs; result: boolean }
  'plugin:store|keys': { args: StoreArgs; result: string[] }
  'plugin:store|save': { args: StoreArgs; result: null }

  /** The connection text to pass on. */
  'plugin:sql|load': { args: { db: string }; result: string }
  /** [rowsAffected, lastInsertId]. */
  'plugin:sql|execute': { args: SqlQueryArgs; result: [number, number] }
  /** The rows, keyed by column name. */
  'plugin:sql|select': { args: SqlQueryArgs; result: Record<string, unknown>[] }
  /** Whether a connection was closed. */
  'plugin:sql|close': { args: { db: string }; result: boolean }

  /** null when there is no newer version. */
  'plugin:updater|check': { args: NoArgs; result: LauncherUpdateInfo | null }
  'plugin:updater|download_and_install': { args: { rid: number }; result: null }

  'plugin:webview|clear_all_browsing_data': { args: WindowArgs; result: null }

  'plugin:window|minimize': { args: WindowArgs; result: null }
  'plugin:window|toggle_maximize': { args: WindowArgs; result: null }
  /** The launcher hides the window and keeps running. */
  'plugin:window|close': { args: WindowArgs; result: null }
  'plugin:window|is_maximized': { args: WindowArgs; result: boolean }
  'plugin:window|is_visible': { args: WindowArgs; result: boolean }
  'plugin:window|start_dragging': { args: WindowArgs; result: null }
  'plugin:window|internal_toggle_maximize': { args: WindowArgs; result: null }
}

export type CommandName = keyof CommandMap
export type CommandArgs<C extends CommandName> = CommandMap[C]['args']
export type CommandResult<C extends CommandName> = CommandMap[C]['result']

/** The launcher's own commands, called by their bare name. */
export type LauncherCommand = Exclude<CommandName, `plugin:${string}`>
/** The framework plugin commands the frontend calls, "plugin:<name>|<cmd>". */
export type PluginCommand = Extract<CommandName, `plugin:${string}`>

/**
 * The launcher's own commands at run time, in the order of its command table. The C++ command-table test reads
 * this list from this file, so the table and the frontend cannot part: keep it a plain list of quoted names.
 */
export const LAUNCHER_COMMANDS = [
  'age_bracket',
  'launch_tool',
  'list_running',
  'install_build',
  'set_tray_user',
  'list_manifests',
  'uninstall_tool',
  'cancel_download',
  'set_tray_running',
  'remove_local_data',
  'package_update_mode',
  'default_install_root',
  'start_oauth_listener',
  'install_package_update',
  'setup_network_protection',
] as const satisfies readonly LauncherCommand[]

/** The argument object may be left out when none of its keys is required. */
export type CommandArgsParameter<C extends CommandName> =
  Record<never, never> extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>]
