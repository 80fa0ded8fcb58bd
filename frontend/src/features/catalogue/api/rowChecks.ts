// Rows of the hosted tables are checked where they enter. The pages draw titles, prices and lists without asking
// again, so one row of another shape (a null title, a price as text) would take down a whole page, and take it down
// again at every retry. A malformed row is left out and logged once, by its id and the field that failed, never
// with its content; the rest of the answer is used.

type Kind = 'id' | 'text' | 'text?' | 'number' | 'number?' | 'texts' | 'user?' | 'rows'

// The fields the frontend reads, by name, whichever table or query they come from. Fields not named here (framing,
// page blocks, safety notes, questionnaire) are read defensively where they are drawn.
const KINDS: Record<string, Kind> = {
  id: 'id',
  tool_id: 'id',
  title: 'text',
  slug: 'text',
  username: 'text',
  version: 'text?',
  notes: 'text?',
  description: 'text?',
  long_description: 'text?',
  cover_url: 'text?',
  logo_url: 'text?',
  avatar_url: 'text?',
  url: 'text',
  type: 'text?',
  status: 'text?',
  role: 'text?',
  created_at: 'text?',
  unlisted_at: 'text?',
  sale_ends_at: 'text?',
  security_updates_until: 'text?',
  age_rating_source: 'text?',
  manufacturer_name: 'text?',
  manufacturer_website: 'text?',
  price_eur: 'number',
  eur_paid: 'number?',
  sale_price_eur: 'number?',
  sale_reference_price_eur: 'number?',
  review_score: 'number?',
  purchase_count: 'number?',
  age_rating: 'number?',
  sort_order: 'number?',
  categories: 'texts',
  platforms: 'texts',
  tags: 'texts',
  users: 'user?',
  // Lists of rows of another table: a malformed entry is left out of the list, the row itself stays.
  tool_media: 'rows',
  tool_versions: 'rows',
}

const isText = (v: unknown): v is string => typeof v === 'string'
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

/** The top-level names of a select list ("id, tools(id, title)" → id, tools) with their nested lists. */
export function selectFields(columns: string): Array<{ name: string; nested?: string }> {
  const out: Array<{ name: string; nested?: string }> = []
  let depth = 0
  let start = 0
  const push = (part: string) => {
    const p = part.trim()
    if (!p) return
    const open = p.indexOf('(')
    out.push(open < 0 ? { name: p } : { name: p.slice(0, open).trim(), nested: p.slice(open + 1, -1) })
  }
  for (let i = 0; i < columns.length; i++) {
    const c = columns[i]
    if (c === '(') depth++
    else if (c === ')') depth--
    else if (c === ',' && depth === 0) {
      push(columns.slice(start, i))
      start = i + 1
    }
  }
  push(columns.slice(start))
  return out
}

const logged = new Set<string>()

function leftOut(table: string, row: unknown, field: string, of?: string): void {
  const id = row && typeof row === 'object' ? (row as Record<string, unknown>).id : undefined
  const name = isText(id) && id ? id : '?'
  const key = `${table}\n${of ?? ''}\n${name}\n${field}`
  if (logged.has(key)) return
  logged.add(key)
  console.warn(`[catalogue] left out a malformed ${table} row${of ? ` of ${of}` : ''}: id=${name} (${field})`)
}

/**
 * The row with the fields of `columns` checked: lists of texts that are null become empty, nested lists lose their
 * malformed entries; null when a field has another type (the name of that field in `bad`).
 */
function checkRow(columns: string, raw: unknown, bad: { field: string }): Record<string, unknown> | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) {
    bad.field = 'row'
    return null
  }
  const row: Record<string, unknown> = { ...(raw as Record<string, unknown>) }
  for (const { name, nested } of selectFields(columns)) {
    const v = row[name]
    if (nested !== undefined && KINDS[name] !== 'rows' && KINDS[name] !== 'user?') {
      // One embedded row of another table (a purchase's tool): it must have its own shape, or be absent.
      if (v == null) continue
      const inner = checkRow(nested, v, bad)
      if (!inner) {
        bad.field = `${name}.${bad.field}`
        return null
      }
      row[name] = inner
      continue
    }
    let fine = true
    switch (KINDS[name]) {
      case 'id':
        fine = isText(v) && v !== ''
        break
      case 'text':
        fine = isText(v)
        break
      case 'text?':
        fine = v == null || isText(v)
        break
      case 'number':
        fine = isNumber(v)
        break
      case 'number?':
        fine = v == null || isNumber(v)
        break
      case 'texts':
        fine = v == null || (Array.isArray(v) && v.every(isText))
        if (fine && v == null) row[name] = []
        break
      case 'user?':
        fine = v == null || checkRow(nested ?? 'username, avatar_url', v, { field: '' }) !== null
        break
      case 'rows':
        fine = v == null || Array.isArray(v)
        if (fine) row[name] = checkedRows(name, nested ?? '', (v ?? []) as unknown[], isText(row.id) ? row.id : '?')
        break
    }
    if (!fine) {
      bad.field = name
      return null
    }
  }
  return row
}

/** The rows of an answer that have the shape of `columns`; each other row is logged once and left out. */
export function checkedRows<T>(table: string, columns: string, list: readonly unknown[] | null, of?: string): T[] {
  const out: T[] = []
  for (const raw of list ?? []) {
    const bad = { field: '' }
    const row = checkRow(columns, raw, bad)
    if (row) out.push(row as T)
    else leftOut(table, raw, bad.field, of ? `tools ${of}` : undefined)
  }
  return out
}

/** One row that must have the shape of `columns`; a malformed one is logged once and fails with `failure`. */
export function checkedRow<T>(table: string, columns: string, raw: unknown, failure: string): T {
  const bad = { field: '' }
  const row = checkRow(columns, raw, bad)
  if (row) return row as T
  leftOut(table, raw, bad.field)
  throw new Error(failure)
}

/** For tests: log every malformed row again. */
export function resetRowChecksForTests(): void {
  logged.clear()
}
