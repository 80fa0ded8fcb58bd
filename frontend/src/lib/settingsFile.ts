// The frontend's settings file. Each owner of keys opens its own handle and writes only its own keys.
import { loadStoreFile, type StoreFile } from '../platform'

export const SETTINGS_FILE = 'settings.json'

/** The key table: what a key reads as when it is absent. */
export const SETTINGS_DEFAULTS = {
  install_path: '',
  autoUpdateTools: false,
  autoUpdateLauncher: true,
  sendErrorReports: true,
} as const

/** Opens settings.json; rejects with the store plugin's error. */
export function openSettings(): Promise<StoreFile> {
  return loadStoreFile(SETTINGS_FILE)
}

const handles = new Set<() => void>()

/** A handle opened at first use and reused; a failed open is tried again next time. */
export function settingsHandle(): () => Promise<StoreFile> {
  let pending: Promise<StoreFile> | undefined
  handles.add(() => (pending = undefined))
  return () => {
    if (!pending) {
      pending = openSettings()
      pending.catch(() => (pending = undefined))
    }
    return pending
  }
}

/** Writes one key and saves the file; a failure is the console warning "save <key>:" and goes no further. */
export async function saveSetting(store: Promise<StoreFile>, key: string, value: unknown): Promise<void> {
  try {
    const opened = await store
    await opened.set(key, value)
    await opened.save()
  } catch (e) {
    console.warn(`save ${key}:`, e)
  }
}

/** "sendErrorReports": anything but the boolean false counts as on. */
export function reportsSetting(value: unknown): boolean {
  return value !== false
}

/** A boolean key whose absent or mistyped value reads as `fallback`. */
export function booleanSetting(value: unknown, fallback: boolean): boolean {
  return typeof value === 'boolean' ? value : fallback
}

/** For tests, whose every case starts a new launcher: forget the opened handles. */
export function forgetSettingsHandles(): void {
  for (const forget of handles) forget()
}
