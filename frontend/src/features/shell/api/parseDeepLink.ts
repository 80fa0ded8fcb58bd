// The accepted tanvo:// link forms. Only the deep-link handler acts on them.
export type DeepLink =
  | { kind: 'install'; toolId: string }
  | { kind: 'detail'; slug: string }
  | { kind: 'cart' | 'payment-success' | 'payment-cancel' | 'unknown' }
  | { kind: 'auth-callback'; code: string | null; errorDescription: string | null }
  | { kind: 'auth-email-link'; tokenHash: string }

const UNKNOWN: DeepLink = { kind: 'unknown' }

/** Pure; never fails. Hosts compare with their case, path segments stay percent-encoded, query values decode. */
export function parseDeepLink(text: unknown): DeepLink {
  if (typeof text !== 'string' || text === '') return UNKNOWN
  let url: URL
  try {
    url = new URL(text)
  } catch {
    return UNKNOWN
  }
  if (url.protocol !== 'tanvo:') return UNKNOWN
  // By name: a port in the link does not make a known host unknown.
  const host = url.hostname
  const segments = url.pathname.split('/').filter(Boolean)
  const first = segments[0]
  if (host === 'install' && first) return { kind: 'install', toolId: first }
  if (host === 'detail' && first) return { kind: 'detail', slug: first }
  if (host === 'cart') return { kind: 'cart' }
  if (host === 'payment-success') return { kind: 'payment-success' }
  if (host === 'payment-cancel') return { kind: 'payment-cancel' }
  if (host === 'auth' && first === 'callback') {
    return { kind: 'auth-callback', code: url.searchParams.get('code'), errorDescription: url.searchParams.get('error_description') }
  }
  if (host === 'auth' && first === 'code') {
    const tokenHash = url.searchParams.get('token_hash')
    if (tokenHash) return { kind: 'auth-email-link', tokenHash }
  }
  return UNKNOWN
}
