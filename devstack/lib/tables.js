// The hosted backend's REST interface for tables, as far as the frontend's catalogue queries need it: GET under
// /rest/v1/{table} with `select` (column projection and embedded related rows), the filters eq, neq, gt, gte,
// lt, lte, is, in, ov, like, ilike and or(...) with the service's quoting rules, `order` (ascending puts nulls
// last, descending nulls first, unless .nullsfirst/.nullslast says otherwise), `offset`/`limit`, the single-object
// Accept header (406 unless exactly one row), and 400 for an unknown column, operator or broken quoting.
//
// Read-only: any other method is refused and recorded, so tests can prove that nothing tried to write.
// Row access follows the user of the bearer token: purchases and wishlists show only that user's rows.
//
// Tests drive it through /__control/tables/* (seed rows, read the request log and the refused writes, make a
// table answer with an error).

import { BLOG_TABLE } from './blog.js';

const TEXT = 'text';
const NUM = 'numeric';
const INT = 'integer';
const BOOL = 'boolean';
const TIME = 'timestamptz';
const JSONB = 'jsonb';
const TEXTS = 'text[]';

export const SCHEMA = {
  users: {
    columns: { id: TEXT, username: TEXT, role: TEXT, avatar_url: TEXT, manufacturer_name: TEXT, manufacturer_website: TEXT, manufacturer_outside_eu: BOOL, created_at: TIME },
    relations: {},
  },
  tools: {
    columns: {
      id: TEXT,
      creator_id: TEXT,
      title: TEXT,
      slug: TEXT,
      description: TEXT,
      long_description: TEXT,
      categories: TEXTS,
      tags: TEXTS,
      platforms: TEXTS,
      price_eur: NUM,
      sale_price_eur: NUM,
      sale_ends_at: TIME,
      sale_reference_price_eur: NUM,
      review_score: NUM,
      purchase_count: INT,
      cover_url: TEXT,
      cover_meta: JSONB,
      logo_url: TEXT,
      age_rating: INT,
      age_rating_source: TEXT,
      age_rating_reasons: JSONB,
      age_rating_questionnaire: JSONB,
      security_updates_until: TIME,
      safety_notes: JSONB,
      page_blocks: JSONB,
      version: TEXT,
      system_requirements: JSONB,
      status: TEXT,
      unlisted_at: TIME,
      boost_until: TIME,
      created_at: TIME,
    },
    relations: {
      users: { table: 'users', one: true, local: 'creator_id', foreign: 'id' },
      tool_media: { table: 'tool_media', one: false, local: 'id', foreign: 'tool_id' },
      tool_versions: { table: 'tool_versions', one: false, local: 'id', foreign: 'tool_id' },
    },
  },
  tool_media: {
    columns: { id: TEXT, tool_id: TEXT, url: TEXT, type: TEXT, sort_order: INT, has_audio: BOOL },
    relations: { tools: { table: 'tools', one: true, local: 'tool_id', foreign: 'id' } },
  },
  tool_versions: {
    columns: { id: TEXT, tool_id: TEXT, version: TEXT, notes: TEXT, created_at: TIME },
    relations: { tools: { table: 'tools', one: true, local: 'tool_id', foreign: 'id' } },
  },
  purchases: {
    columns: { id: TEXT, buyer_id: TEXT, tool_id: TEXT, created_at: TIME, eur_paid: NUM, active: BOOL },
    relations: { tools: { table: 'tools', one: true, local: 'tool_id', foreign: 'id' } },
    owner: 'buyer_id',
  },
  wishlists: {
    columns: { id: TEXT, user_id: TEXT, tool_id: TEXT, created_at: TIME },
    relations: { tools: { table: 'tools', one: true, local: 'tool_id', foreign: 'id' } },
    owner: 'user_id',
  },
  blog: BLOG_TABLE,
};

/** A failed request in the service's error shape. */
class TableError extends Error {
  constructor(status, code, message, details = null, hint = null) {
    super(message);
    this.status = status;
    this.body = { code, details, hint, message };
  }
}
const parseError = (what, details) => new TableError(400, 'PGRST100', `"failed to parse ${what}"`, details);
const unknownColumn = (table, column) => new TableError(400, '42703', `column ${table}.${column} does not exist`);

// ---- select ---------------------------------------------------------------------------------------------------

/** Splits at commas outside parentheses. */
function splitTop(text) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '(') depth++;
    else if (c === ')') depth--;
    if (depth < 0) throw parseError('select parameter', `unexpected ")" in ${text}`);
    if (c === ',' && depth === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  if (depth !== 0) throw parseError('select parameter', `unbalanced parentheses in ${text}`);
  parts.push(text.slice(start));
  return parts;
}

/** The select list as [{column} | {embed, select}], checked against the schema. */
export function parseSelect(table, text) {
  const spec = SCHEMA[table];
  const items = [];
  for (const raw of splitTop(text.replace(/\s+/g, ''))) {
    if (raw === '') throw parseError('select parameter', `empty item in ${text}`);
    if (raw === '*') {
      for (const column of Object.keys(spec.columns)) items.push({ column });
      continue;
    }
    const m = /^([A-Za-z_][A-Za-z0-9_]*)(?:\((.*)\))?$/s.exec(raw);
    if (!m) throw parseError('select parameter', raw);
    const [, name, inner] = m;
    if (inner === undefined) {
      if (!(name in spec.columns)) throw unknownColumn(table, name);
      items.push({ column: name });
    } else {
      const rel = spec.relations[name];
      if (!rel) throw new TableError(400, 'PGRST200', `Could not find a relationship between '${table}' and '${name}' in the schema cache`);
      items.push({ embed: name, rel, select: parseSelect(rel.table, inner) });
    }
  }
  return items;
}

// ---- values and their quoting ---------------------------------------------------------------------------------

/** Reads a double-quoted value at `i` (backslash escapes the next character); returns [value, next index]. */
function readQuoted(text, i, what) {
  let out = '';
  for (let j = i + 1; j < text.length; j++) {
    const c = text[j];
    if (c === '\\') {
      if (j + 1 >= text.length) break;
      out += text[++j];
    } else if (c === '"') {
      return [out, j + 1];
    } else {
      out += c;
    }
  }
  throw parseError(what, `unterminated quoted value in ${text}`);
}

/** A comma-separated list between `open` and `close` (in.(…), ov.{…}); items may be quoted. */
function parseList(text, open, close, what) {
  if (text[0] !== open || text[text.length - 1] !== close) throw parseError(what, text);
  const body = text.slice(1, -1);
  const items = [];
  if (body === '') return items;
  let i = 0;
  for (;;) {
    let item;
    if (body[i] === '"') {
      [item, i] = readQuoted(body, i, what);
    } else {
      let j = i;
      while (j < body.length && body[j] !== ',') {
        if (body[j] === '"' || body[j] === open || body[j] === close) throw parseError(what, text);
        j++;
      }
      item = body.slice(i, j);
      i = j;
    }
    items.push(item);
    if (i >= body.length) return items;
    if (body[i] !== ',') throw parseError(what, text);
    i++;
  }
}

const INT_TEXT = /^[+-]?\d+$/;
const NUM_TEXT = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;

/** A filter operand read as the column's type; broken input is the service's 22P02. */
function typed(type, text) {
  const bad = (name) => new TableError(400, '22P02', `invalid input syntax for type ${name}: "${text}"`);
  switch (type) {
    case INT:
      if (!INT_TEXT.test(text)) throw bad('integer');
      return Number(text);
    case NUM:
      if (!NUM_TEXT.test(text)) throw bad('numeric');
      return Number(text);
    case BOOL:
      if (/^(true|t|yes|on|1)$/i.test(text)) return true;
      if (/^(false|f|no|off|0)$/i.test(text)) return false;
      throw bad('boolean');
    case TIME: {
      const ms = Date.parse(text);
      if (Number.isNaN(ms)) throw bad('timestamp with time zone');
      return ms;
    }
    default:
      return text;
  }
}

/** A stored value in comparable form (timestamps as milliseconds). */
function comparable(type, value) {
  if (value === null || value === undefined) return null;
  if (type === TIME) return Date.parse(value);
  return value;
}

/** SQL LIKE with backslash as the escape character. */
function likeRegExp(pattern, insensitive) {
  let re = '';
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === '\\' && i + 1 < pattern.length) re += pattern[++i].replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
    else if (c === '%') re += '.*';
    else if (c === '_') re += '.';
    else re += c.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
  }
  return new RegExp(`^${re}$`, insensitive ? 'is' : 's');
}

// ---- filters --------------------------------------------------------------------------------------------------

const OPS = new Set(['eq', 'neq', 'gt', 'gte', 'lt', 'lte', 'is', 'in', 'ov', 'like', 'ilike']);

/** One condition `column`, `op.value` (or `not.op.value`) as a row predicate. */
function condition(table, column, opValue) {
  const spec = SCHEMA[table];
  if (!(column in spec.columns)) throw unknownColumn(table, column);
  let negate = false;
  let text = opValue;
  if (text.startsWith('not.')) {
    negate = true;
    text = text.slice(4);
  }
  const dot = text.indexOf('.');
  const op = dot < 0 ? text : text.slice(0, dot);
  const operand = dot < 0 ? undefined : text.slice(dot + 1);
  if (!OPS.has(op) || operand === undefined) throw parseError('filter', `(${op})`);
  const type = spec.columns[column];
  let test;
  if (op === 'is') {
    const v = operand.toLowerCase();
    if (v === 'null') test = (x) => x === null || x === undefined;
    else if (v === 'true' || v === 'false') test = (x) => x === (v === 'true');
    else if (v === 'unknown') test = (x) => x === null || x === undefined;
    else throw parseError('filter', `(is.${operand})`);
  } else if (op === 'in') {
    const wanted = parseList(operand, '(', ')', 'filter').map((item) => typed(type, item));
    test = (x) => x !== null && x !== undefined && wanted.some((w) => w === comparable(type, x));
  } else if (op === 'ov') {
    if (type !== TEXTS) throw new TableError(400, '42883', `operator does not exist: ${type} && unknown`);
    const wanted = parseList(operand, '{', '}', 'filter');
    test = (x) => Array.isArray(x) && x.some((v) => wanted.includes(v));
  } else if (op === 'like' || op === 'ilike') {
    // The service lets `*` stand for `%` so patterns need no URL escaping.
    const re = likeRegExp(operand.replaceAll('*', '%'), op === 'ilike');
    test = (x) => x !== null && x !== undefined && re.test(String(x));
  } else {
    if (type === TEXTS || type === JSONB) throw new TableError(400, '42883', `operator does not exist: ${type} ${op} unknown`);
    const want = typed(type, operand);
    const cmp = { eq: (a) => a === want, neq: (a) => a !== want, gt: (a) => a > want, gte: (a) => a >= want, lt: (a) => a < want, lte: (a) => a <= want }[op];
    // SQL comparisons with null are never true.
    test = (x) => x !== null && x !== undefined && cmp(comparable(type, x));
  }
  return negate ? (row) => !test(row[column]) : (row) => test(row[column]);
}

/**
 * A logic tree as in or=(a.eq.1,b.ilike."x,y",and(c.is.null,d.gt.2)). Operands may be double-quoted (a backslash
 * escapes the next character); unquoted ones end at "," or ")".
 */
function logicTree(table, kind, text) {
  let i = 0;
  const what = 'logic tree';
  function group(k) {
    if (text[i] !== '(') throw parseError(what, text);
    i++;
    const parts = [];
    for (;;) {
      parts.push(item());
      if (text[i] === ',') {
        i++;
        continue;
      }
      if (text[i] === ')') {
        i++;
        break;
      }
      throw parseError(what, text);
    }
    return k === 'or' ? (row) => parts.some((p) => p(row)) : (row) => parts.every((p) => p(row));
  }
  function item() {
    const m = /^(not\.)?(and|or)\(/.exec(text.slice(i));
    if (m) {
      i += m[0].length - 1;
      const inner = group(m[2]);
      return m[1] ? (row) => !inner(row) : inner;
    }
    const head = /^([A-Za-z_][A-Za-z0-9_]*)\.((?:not\.)?[a-z]+)\./.exec(text.slice(i));
    if (!head) throw parseError(what, text);
    i += head[0].length;
    let operand;
    if (text[i] === '"') {
      [operand, i] = readQuoted(text, i, what);
    } else if (text[i] === '(' || text[i] === '{') {
      const close = text[i] === '(' ? ')' : '}';
      const end = text.indexOf(close, i);
      if (end < 0) throw parseError(what, text);
      operand = text.slice(i, end + 1);
      i = end + 1;
    } else {
      let j = i;
      while (j < text.length && text[j] !== ',' && text[j] !== ')') {
        if (text[j] === '"') throw parseError(what, text);
        j++;
      }
      operand = text.slice(i, j);
      i = j;
    }
    return condition(table, head[1], `${head[2]}.${operand}`);
  }
  const pred = group(kind);
  if (i !== text.length) throw parseError(what, text);
  return pred;
}

// ---- order ----------------------------------------------------------------------------------------------------

function parseOrder(table, text) {
  return text.split(',').map((term) => {
    const [column, ...mods] = term.split('.');
    if (!(column in SCHEMA[table].columns)) throw unknownColumn(table, column);
    let desc = false;
    let nullsFirst;
    for (const m of mods) {
      if (m === 'asc') desc = false;
      else if (m === 'desc') desc = true;
      else if (m === 'nullsfirst') nullsFirst = true;
      else if (m === 'nullslast') nullsFirst = false;
      else throw parseError('order', term);
    }
    // Postgres: NULL sorts as the largest value, so it comes last ascending and first descending.
    if (nullsFirst === undefined) nullsFirst = desc;
    return { column, type: SCHEMA[table].columns[column], desc, nullsFirst };
  });
}

function compareRows(terms) {
  return (a, b) => {
    for (const t of terms) {
      const x = comparable(t.type, a[t.column]);
      const y = comparable(t.type, b[t.column]);
      const xn = x === null;
      const yn = y === null;
      if (xn && yn) continue;
      if (xn || yn) return xn === t.nullsFirst ? -1 : 1;
      if (x === y) continue;
      const less = Array.isArray(x) ? JSON.stringify(x) < JSON.stringify(y) : x < y;
      return (less ? -1 : 1) * (t.desc ? -1 : 1);
    }
    return 0;
  };
}

// ---- the service ----------------------------------------------------------------------------------------------

const RESERVED = new Set(['select', 'order', 'offset', 'limit', 'or', 'and', 'not.or', 'not.and', 'columns', 'on_conflict']);

function nonNegativeInt(name, text) {
  if (!/^\d+$/.test(text)) throw new TableError(400, 'PGRST102', `"${name}" must be a non-negative integer`);
  return Number(text);
}

/**
 * The table interface. `verify(token)` gives the claims of a valid access token (the auth stand-in's), or null;
 * `publishableKey` is what a request without a session sends as its bearer.
 */
export function createTables({ verify, publishableKey, seed = {} }) {
  let rows = {};
  let log = [];
  let writes = [];
  let failures = {};
  let holdMs = 0;

  // Rows with a column the schema lacks are refused, so seeds cannot drift from what the queries ask for.
  function checked(name, list) {
    if (!SCHEMA[name]) throw new Error(`unknown table ${name}`);
    for (const row of list) for (const key of Object.keys(row)) if (!(key in SCHEMA[name].columns)) throw new Error(`unknown column ${name}.${key}`);
    return structuredClone(list);
  }

  function load(data) {
    rows = {};
    for (const name of Object.keys(SCHEMA)) rows[name] = checked(name, data[name] ?? []);
  }
  load(seed);

  function select(table, userId, items, row) {
    const out = {};
    for (const item of items) {
      if (item.column) {
        const v = row[item.column];
        out[item.column] = v === undefined ? null : structuredClone(v);
        continue;
      }
      const { rel } = item;
      const related = visible(rel.table, userId).filter((r) => r[rel.foreign] === row[rel.local] && row[rel.local] != null);
      const shaped = related.map((r) => select(rel.table, userId, item.select, r));
      out[item.embed] = rel.one ? (shaped[0] ?? null) : shaped;
    }
    return out;
  }

  function visible(table, userId) {
    const owner = SCHEMA[table].owner;
    const all = rows[table] ?? [];
    return owner ? all.filter((r) => userId && r[owner] === userId) : all;
  }

  /** Answers one GET; throws TableError for the service's failures. */
  function query(table, url, headers) {
    const spec = SCHEMA[table];
    if (!spec) throw new TableError(404, 'PGRST205', `Could not find the table 'public.${table}' in the schema cache`);
    const forced = failures[table];
    if (forced) throw new TableError(forced.status, forced.code ?? 'XX000', forced.message ?? 'forced failure');

    let userId = null;
    const bearer = /^Bearer (.+)$/.exec(headers.authorization ?? '')?.[1];
    if (bearer && bearer !== publishableKey) {
      const claims = verify(bearer);
      if (!claims) throw new TableError(401, 'PGRST301', 'JWT expired');
      userId = claims.sub;
    }

    const params = url.searchParams;
    const items = parseSelect(table, params.get('select') ?? '*');
    const preds = [];
    for (const [key, value] of params) {
      if (key === 'or' || key === 'and') preds.push(logicTree(table, key, value));
      else if (key === 'not.or' || key === 'not.and') {
        const inner = logicTree(table, key.slice(4), value);
        preds.push((row) => !inner(row));
      } else if (!RESERVED.has(key)) preds.push(condition(table, key, value));
    }
    let result = visible(table, userId).filter((row) => preds.every((p) => p(row)));
    const order = params.get('order');
    if (order) result = [...result].sort(compareRows(parseOrder(table, order)));
    const offset = params.has('offset') ? nonNegativeInt('offset', params.get('offset')) : 0;
    const limit = params.has('limit') ? nonNegativeInt('limit', params.get('limit')) : Infinity;
    result = result.slice(offset, offset + limit).map((row) => select(table, userId, items, row));

    if (/application\/vnd\.pgrst\.object\+json/.test(headers.accept ?? '')) {
      if (result.length !== 1) throw new TableError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned', `The result contains ${result.length} rows`);
      return result[0];
    }
    return result;
  }

  function control(path, body) {
    if (path === 'reset') {
      load(seed);
      log = [];
      writes = [];
      failures = {};
      holdMs = 0;
      return {};
    }
    // {ms}: every later read is answered only after ms milliseconds (a slow backend); {ms: 0} ends that.
    if (path === 'hold') {
      holdMs = Math.max(0, Number(body.ms) || 0);
      return {};
    }
    // Replaces the rows of every table named in the body; the others keep theirs.
    if (path === 'seed') {
      for (const [name, list] of Object.entries(body)) rows[name] = checked(name, list);
      return {};
    }
    if (path === 'log') return log;
    if (path === 'writes') return writes;
    // {table, status, message, code}: every later request on the table fails so; {table} alone ends that.
    if (path === 'fail') {
      if (body.status) failures[body.table] = body;
      else delete failures[body.table];
      return {};
    }
    return undefined;
  }

  async function readBody(req) {
    let text = '';
    for await (const chunk of req) text += chunk;
    return text;
  }

  const CORS = {
    'access-control-allow-origin': '*',
    'access-control-allow-methods': 'GET, HEAD, OPTIONS',
    'access-control-expose-headers': 'content-range, x-supabase-api-version',
  };

  function send(res, status, body) {
    res.writeHead(status, { ...CORS, 'content-type': 'application/json; charset=utf-8' });
    res.end(JSON.stringify(body));
  }

  /** The backend server's table requests under /rest/v1 and controls under /__control/tables. */
  async function handle(req, res, url) {
    if (url.pathname.startsWith('/__control/tables/')) {
      const text = await readBody(req);
      const out = control(url.pathname.slice('/__control/tables/'.length), text ? JSON.parse(text) : {});
      if (out === undefined) return false;
      send(res, 200, out);
      return true;
    }
    const m = /^\/rest\/v1\/([A-Za-z_][A-Za-z0-9_]*)$/.exec(url.pathname);
    if (!m) return false;
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...CORS, 'access-control-allow-headers': req.headers['access-control-request-headers'] ?? '' });
      res.end();
      return true;
    }
    const table = m[1];
    const entry = { method: req.method, table, query: [...url.searchParams].map(([k, v]) => `${k}=${v}`).join('&'), accept: req.headers.accept ?? '' };
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      writes.push({ ...entry, body: await readBody(req) });
      send(res, 405, { code: 'PGRST000', details: null, hint: null, message: 'the stand-in tables are read-only' });
      return true;
    }
    log.push(entry);
    if (holdMs > 0) await new Promise((r) => setTimeout(r, holdMs));
    if (req.headers.apikey !== publishableKey) {
      send(res, 401, { message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' });
      return true;
    }
    try {
      send(res, 200, query(table, url, req.headers));
    } catch (e) {
      if (!(e instanceof TableError)) throw e;
      send(res, e.status, e.body);
    }
    return true;
  }

  /** What the maker's API writes when a user gets tools (a free claim): an active purchase each, once. */
  function addPurchases(userId, toolIds, eurPaid = 0) {
    for (const toolId of toolIds) {
      if (rows.purchases.some((p) => p.buyer_id === userId && p.tool_id === toolId && p.active)) continue;
      const id = `p-${userId}-${toolId}-${rows.purchases.length}`;
      rows.purchases.push({ id, buyer_id: userId, tool_id: toolId, created_at: new Date().toISOString(), eur_paid: eurPaid, active: true });
    }
  }

  return { handle, control, query, addPurchases };
}
