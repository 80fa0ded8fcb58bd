import { invoke } from './ipc'

/** Whether the desktop autostart entry (started with "--minimized") exists. */
export const isAutostartEnabled = () => invoke('plugin:autostart|is_enabled')

export async function enableAutostart(): Promise<void> {
  await invoke('plugin:autostart|enable')
}

export async function disableAutostart(): Promise<void> {
  await invoke('plugin:autostart|disable')
}
