// Which tools the user owns, remembered in local storage so the store and product pages can say so before the
// backend has answered. Not tied to a user: replaced by each library load and at every shell start, and removed
// when the user signs out or another account takes over.
export const OWNED_IDS_KEY = 'tanvo-owned-toolids'
export const OWNED_IDS_TTL_MS = 604_800_000

export interface OwnedIdsCache {
  ids: string[]
  cachedAt: number
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

/** The record, or null when there is none, it is broken, or it is older than 7 days (then it is removed). */
export function readOwnedIds(nowMs = Date.now()): OwnedIdsCache | null {
  const ls = storage()
  if (!ls) return null
  try {
    const raw = ls.getItem(OWNED_IDS_KEY)
    if (raw === null) return null
    const record = JSON.parse(raw) as { ids?: unknown; cachedAt?: unknown }
    if (!record || !Array.isArray(record.ids)) return null
    const cachedAt = Number(record.cachedAt)
    if (!(nowMs - cachedAt <= OWNED_IDS_TTL_MS)) {
      ls.removeItem(OWNED_IDS_KEY)
      return null
    }
    return { ids: record.ids.filter((id): id is string => typeof id === 'string'), cachedAt }
  } catch {
    return null
  }
}

export function isOwnedCached(toolId: string, nowMs = Date.now()): boolean {
  if (!toolId) return false
  return readOwnedIds(nowMs)?.ids.includes(toolId) ?? false
}

function store(record: OwnedIdsCache): void {
  try {
    storage()?.setItem(OWNED_IDS_KEY, JSON.stringify(record))
  } catch {
    // storage full or refused: the entry stays as it was
  }
}

export function writeOwnedIds(ids: readonly string[], nowMs = Date.now()): void {
  store({ ids: [...new Set(ids)], cachedAt: nowMs })
}

/** Removes the record: the tools it lists are the previous user's. */
export function forgetOwnedIds(): void {
  try {
    storage()?.removeItem(OWNED_IDS_KEY)
  } catch {
    // storage refused: the next library load replaces the record
  }
}

export function addOwnedId(toolId: string, nowMs = Date.now()): void {
  if (!storage()) return
  const ids = readOwnedIds(nowMs)?.ids ?? []
  if (!ids.includes(toolId)) ids.push(toolId)
  store({ ids, cachedAt: nowMs })
}
