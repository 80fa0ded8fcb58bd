import { invoke } from './ipc'

/** Ends the launcher with `code`; the promise never settles when it works. */
export async function exitApp(code = 0): Promise<void> {
  await invoke('plugin:process|exit', { code })
}

/** Restarts the launcher. */
export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart')
}
