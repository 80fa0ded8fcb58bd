// Requests to the hosted backend end after a time limit: a server that accepts the connection and then stays silent
// would otherwise leave a page loading for as long as it likes.
export const REQUEST_TIME_LIMIT_MS = 15_000

/** Thrown for a request that got no usable answer (no connection, the time limit, a server error). */
export class UnreachableError extends Error {
  constructor(message: string) {
    super(message)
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
