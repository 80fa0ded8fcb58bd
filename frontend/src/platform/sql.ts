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
  const db = await invoke('plugin:sql|load', { db: connection })
  return {
    db,
    async execute(query, values = []) {
      const [rowsAffected, lastInsertId] = await invoke('plugin:sql|execute', { db, query, values })
      return { rowsAffected, lastInsertId }
    },
    // The caller names the row type; the launcher answers plain objects keyed by column name.
    select: <T>(query: string, values: SqlValue[] = []) =>
      invoke('plugin:sql|select', { db, query, values }) as Promise<T[]>,
    close: () => invoke('plugin:sql|close', { db }),
  }
}
