// The library snapshot in launcher.db (table cache), read only when a library load fails.
import { loadDatabase, type Database } from '../../../platform'

let connection: Promise<Database> | undefined

/** The shared connection; a failed first opening is kept too, so later reads give none and writes fail. */
export function cacheDb(): Promise<Database> {
  if (!connection) {
    connection = (async () => {
      const db = await loadDatabase('sqlite:launcher.db')
      await db.execute('CREATE TABLE IF NOT EXISTS cache (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL)')
      return db
    })()
    connection.catch(() => {})
  }
  return connection
}

export async function writeCache(key: string, value: unknown, nowMs = Date.now()): Promise<void> {
  const db = await cacheDb()
  await db.execute('INSERT OR REPLACE INTO cache (key, value, updated_at) VALUES ($1, $2, $3)', [key, JSON.stringify(value), nowMs])
}

/** The stored value, or undefined for no row and for any failure. */
export async function readCache<T = unknown>(key: string): Promise<T | undefined> {
  try {
    const db = await cacheDb()
    const found = await db.select<{ value: string }>('SELECT value FROM cache WHERE key = $1', [key])
    if (found.length === 0) return undefined
    return JSON.parse(found[0]!.value) as T
  } catch {
    return undefined
  }
}

/** For tests, whose every case starts a new launcher. */
export function forgetCacheDb(): void {
  connection = undefined
}
