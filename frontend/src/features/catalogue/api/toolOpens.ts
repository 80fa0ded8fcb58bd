// The local record of tool launches in launcher.db: one row a launch.
import { loadDatabase, type Database } from '../../../platform'

let connection: Promise<Database> | undefined

function db(): Promise<Database> {
  if (!connection) {
    connection = (async () => {
      const d = await loadDatabase('sqlite:launcher.db')
      await d.execute('CREATE TABLE IF NOT EXISTS tool_opens (tool_id TEXT NOT NULL, opened_at INTEGER NOT NULL)')
      await d.execute('CREATE INDEX IF NOT EXISTS idx_tool_opens_at ON tool_opens(opened_at DESC)')
      return d
    })()
    // A failed open is tried again at the next use.
    connection.catch(() => (connection = undefined))
  }
  return connection
}

const openedListeners = new Set<() => void>()

/** Calls `listener` after each recorded launch, so a shown "Last opened" can read again; gives the unsubscribe. */
export function onToolOpened(listener: () => void): () => void {
  openedListeners.add(listener)
  return () => void openedListeners.delete(listener)
}

export async function recordToolOpen(toolId: string, nowMs = Date.now()): Promise<void> {
  await (await db()).execute('INSERT INTO tool_opens (tool_id, opened_at) VALUES ($1, $2)', [toolId, nowMs])
  for (const listener of [...openedListeners]) listener()
}

export interface ToolOpen {
  tool_id: string
  opened_at: number
}

/** The newest launch of each tool, newest first. */
export async function lastOpenedTools(limit = 5): Promise<ToolOpen[]> {
  return (await db()).select<ToolOpen>(
    'SELECT tool_id, MAX(opened_at) AS opened_at FROM tool_opens GROUP BY tool_id ORDER BY opened_at DESC LIMIT $1',
    [limit],
  )
}

/** For tests, whose every case starts a new launcher. */
export function forgetToolOpensConnection(): void {
  connection = undefined
}
