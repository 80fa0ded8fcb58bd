// The links the launcher is handed, as the one handler reads them.
import { describe, expect, it } from 'vitest'
import { parseDeepLink, type DeepLink } from './parseDeepLink'

describe('parseDeepLink', () => {
  const cases: Array<[unknown, DeepLink]> = [
    ['tanvo://install/tool-1', { kind: 'install', toolId: 'tool-1' }],
    ['tanvo://install', { kind: 'unknown' }],
    ['tanvo://install/', { kind: 'unknown' }],
    ['tanvo://detail/', { kind: 'unknown' }],
    ['tanvo:detail/x', { kind: 'unknown' }],
    ['TANVO://detail/x', { kind: 'detail', slug: 'x' }],
    ['tanvo://Cart', { kind: 'unknown' }],
    ['tanvo://detail/a%20b', { kind: 'detail', slug: 'a%20b' }],
    ['tanvo://detail/a/b', { kind: 'detail', slug: 'a' }],
    ['tanvo://cart/more?x=1', { kind: 'cart' }],
    ['tanvo://cart:8080', { kind: 'cart' }],
    ['tanvo://detail:1/x', { kind: 'detail', slug: 'x' }],
    ['tanvo://auth:443/callback?code=c1', { kind: 'auth-callback', code: 'c1', errorDescription: null }],
    ['tanvo://payment-success?session_id=cs_1', { kind: 'payment-success' }],
    ['tanvo://payment-cancel', { kind: 'payment-cancel' }],
    ['tanvo://auth/callback?code=c1', { kind: 'auth-callback', code: 'c1', errorDescription: null }],
    ['tanvo://auth/callback?error_description=Access+denied', { kind: 'auth-callback', code: null, errorDescription: 'Access denied' }],
    ['tanvo://auth/callback', { kind: 'auth-callback', code: null, errorDescription: null }],
    ['tanvo://auth/code?token_hash=abc', { kind: 'auth-email-link', tokenHash: 'abc' }],
    ['tanvo://auth/code', { kind: 'unknown' }],
    ['tanvo://auth/code?token_hash=', { kind: 'unknown' }],
    ['https://cart/', { kind: 'unknown' }],
    ['not a url', { kind: 'unknown' }],
    ['', { kind: 'unknown' }],
    [42, { kind: 'unknown' }],
    [null, { kind: 'unknown' }],
  ]
  it.each(cases)('%j', (text, link) => expect(parseDeepLink(text)).toEqual(link))
})
