// Requests to the maker's API and the hosted backend end after a time limit: a server that accepts the connection
// and then stays silent would otherwise leave a page loading, or a button busy, for as long as it likes.
export const REQUEST_TIME_LIMIT_MS = 15_000

/** What the user reads when a service gives no answer in time or cannot be connected to. */
export const UNREACHABLE_TEXT = "Can't reach Tanvo right now. Check your connection and try again."

/** Thrown for a request that got no usable answer (no connection, the time limit, a server error). */
export class UnreachableError extends Error {
  constructor(message: string, options?: ErrorOptions) {
    super(message, options)
    this.name = 'UnreachableError'
  }
}

/** fetch with the time limit; the caller's own signal still aborts it. The global fetch is looked up per call. */
export function timedFetch(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
  const controller = new AbortController()
  const outer = init.signal
  if (outer?.aborted) controller.abort()
  else outer?.addEventListener('abort', () => controller.abort(), { once: true })
  const timer = setTimeout(() => controller.abort(), REQUEST_TIME_LIMIT_MS)
  return globalThis.fetch(input, { ...init, signal: controller.signal }).finally(() => clearTimeout(timer))
}

/** An answer read whole: its status and its body as text. */
export interface Exchange {
  status: number
  text: string
}

/**
 * A request and its whole answer, body included, within the time limit: a server that sends its headers and then
 * stalls the body ends like one that never answers. No answer in time and no connection fail with an
 * UnreachableError holding UNREACHABLE_TEXT (the underlying failure is its cause).
 */
export async function timedExchange(url: string, init: RequestInit = {}): Promise<Exchange> {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), REQUEST_TIME_LIMIT_MS)
  try {
    const res = await globalThis.fetch(url, { ...init, signal: controller.signal })
    return { status: res.status, text: await res.text() }
  } catch (e) {
    throw new UnreachableError(UNREACHABLE_TEXT, { cause: e })
  } finally {
    clearTimeout(timer)
  }
}
