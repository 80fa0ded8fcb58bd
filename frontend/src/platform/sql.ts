import { invoke } from './ipc'

export type SqlValue = string | number | boolean | null

/** A connection to a SQLite database of the launcher. Placeholders are written $1, $2, … */
export interface Database {
  readonly db: string
  execute(query: string, values?: SqlValue[]): Promise<{ rowsAffected: number; lastInsertId: number }>
  select<T = Record<string, unknown>>(query: string, values?: SqlValue[]): Promise<T[]>
  close(): Promise<boolean>
}

/** Opens the database named by a connection text such as "sqlite:launcher.db". */
export async function loadDatabase(connection: string): Promise<Database> {
  const db = await invoke<string>('plugin:sql|load', { db: connection })
  return {
    db,
    async execute(query, values = []) {
      const [rowsAffected, lastInsertId] = await invoke<[number, number]>('plugin:sql|execute', { db, query, values })
      return { rowsAffected, lastInsertId }
    },
    select: (query, values = []) => invoke('plugin:sql|select', { db, query, values }),
    close: () => invoke<boolean>('plugin:sql|close', { db }),
  }
}
