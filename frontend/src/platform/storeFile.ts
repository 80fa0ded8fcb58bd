import { invoke } from './ipc'

/** An open store file of the launcher (a JSON object kept in the app data folder). */
export interface StoreFile {
  readonly rid: number
  get<T = unknown>(key: string): Promise<T | undefined>
  set(key: string, value: unknown): Promise<void>
  delete(key: string): Promise<boolean>
  has(key: string): Promise<boolean>
  keys(): Promise<string[]>
  save(): Promise<void>
}

function storeOf(rid: number): StoreFile {
  return {
    rid,
    async get<T>(key: string) {
      const [value, present] = await invoke('plugin:store|get', { rid, key })
      return present ? (value as T) : undefined
    },
    async set(key, value) {
      await invoke('plugin:store|set', { rid, key, value })
    },
    delete: (key) => invoke('plugin:store|delete', { rid, key }),
    has: (key) => invoke('plugin:store|has', { rid, key }),
    keys: () => invoke('plugin:store|keys', { rid }),
    async save() {
      await invoke('plugin:store|save', { rid })
    },
  }
}

/** Opens (or reuses) the store file `path`, a bare file name such as "settings.json". */
export async function loadStoreFile(path: string): Promise<StoreFile> {
  return storeOf(await invoke('plugin:store|load', { path }))
}
