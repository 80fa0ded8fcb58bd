// Pure sign-in rules: token freshness, the session cache, the age gate, exchange failure texts.
import { beforeEach, describe, expect, it } from 'vitest'
import { ageGateState, parseAgeBracket } from '../stores/ageSignal'
import { readSessionCache, SESSION_CACHE_KEY, SESSION_CACHE_TTL_MS, sessionIsFresh, writeSessionCache } from '../client/session'
import { exchangeFailureText, TEXTS } from './signInTexts'
import { totpUri } from './twoFactorTexts'

const NOW = 1_800_000_000_000
const nowS = NOW / 1000

describe('sessionIsFresh', () => {
  const cases: Array<[string, object | null, boolean]> = [
    ['expires in 31 s', { access_token: 't', expires_at: nowS + 31 }, true],
    ['expires in exactly 30 s', { access_token: 't', expires_at: nowS + 30 }, false],
    ['no expires_at', { access_token: 't' }, false],
    ['expires_at as a text', { access_token: 't', expires_at: String(nowS + 999) }, false],
    ['empty token', { access_token: '', expires_at: nowS + 999 }, false],
    ['no session', null, false],
  ]
  it.each(cases)('%s: %s', (_n, session, fresh) => expect(sessionIsFresh(session as never, NOW)).toBe(fresh))

  it('rounds the current time down to whole seconds', () => {
    expect(sessionIsFresh({ access_token: 't', expires_at: nowS + 31 }, NOW + 999)).toBe(true)
  })
})

describe('session cache', () => {
  beforeEach(() => localStorage.clear())
  const put = (v: unknown) => localStorage.setItem(SESSION_CACHE_KEY, typeof v === 'string' ? v : JSON.stringify(v))
  const user = { id: 'u1' }
  const cases: Array<[string, unknown, object | null, boolean]> = [
    ['a fresh entry', { session: { user, expires_at: nowS + 60 }, cachedAt: NOW - 1000 }, { user, expires_at: nowS + 60 }, true],
    ['written 7 days and 1 ms ago', { session: { user, expires_at: nowS + 60 }, cachedAt: NOW - SESSION_CACHE_TTL_MS - 1 }, null, false],
    ['written exactly 7 days ago', { session: { user }, cachedAt: NOW - SESSION_CACHE_TTL_MS }, { user }, true],
    ['expired a second ago', { session: { user, expires_at: nowS - 1 }, cachedAt: NOW - 1000 }, null, true],
    ['no user id', { session: { user: {} }, cachedAt: NOW }, null, true],
    ['not JSON', '{oops', null, true],
  ]
  it.each(cases)('%s', (_n, stored, out, kept) => {
    put(stored)
    expect(readSessionCache(NOW)).toEqual(out)
    expect(localStorage.getItem(SESSION_CACHE_KEY) !== null).toBe(kept)
  })

  it('writes no token and removes the entry for no session', () => {
    writeSessionCache({ access_token: 'secret-access', user: { id: 'u2' }, expires_at: 5, refresh_token: 'secret-refresh' } as never, NOW)
    const raw = localStorage.getItem(SESSION_CACHE_KEY)!
    expect(JSON.parse(raw)).toEqual({ session: { user: { id: 'u2' }, expires_at: 5 }, cachedAt: NOW })
    expect(raw).not.toContain('secret')
    writeSessionCache(null)
    expect(localStorage.getItem(SESSION_CACHE_KEY)).toBeNull()
  })
})

describe('age gate', () => {
  const brackets: Array<[unknown, string | null, string]> = [
    ['none', null, 'open'],
    ['13-15', '13-15', 'open'],
    ['18-plus', '18-plus', 'open'],
    ['under-13', 'under-13', 'blocked'],
    ['Under-13', null, 'open'],
    [42, null, 'open'],
  ]
  it.each(brackets)('%j', (text, bracket, state) => {
    expect(parseAgeBracket(text)).toBe(bracket)
    expect(ageGateState(parseAgeBracket(text))).toBe(state)
  })
  it('is loading while unknown', () => expect(ageGateState(undefined)).toBe('loading'))
})

describe('code exchange failures', () => {
  const cases: Array<[string | undefined, string]> = [
    ['flow_state_expired', TEXTS.tookTooLong],
    ['flow_state_not_found', TEXTS.linkStale],
    ['bad_code_verifier', TEXTS.linkStale],
    ['validation_failed', TEXTS.signInFailed],
    [undefined, TEXTS.signInFailed],
  ]
  it.each(cases)('%s', (code, text) => expect(exchangeFailureText(code)).toBe(text))
})

describe('totpUri', () => {
  const cases: Array<[string, string, string]> = [
    ['jane@example.test', 'JBSWY3DPEHPK3PXP', 'otpauth://totp/Tanvo:jane%40example.test?secret=JBSWY3DPEHPK3PXP&issuer=Tanvo&algorithm=SHA1&digits=6&period=30'],
    ['', 'ABC', 'otpauth://totp/Tanvo?secret=ABC&issuer=Tanvo&algorithm=SHA1&digits=6&period=30'],
    ["o'neil+x y@ex.test", 'S', "otpauth://totp/Tanvo:o'neil%2Bx%20y%40ex.test?secret=S&issuer=Tanvo&algorithm=SHA1&digits=6&period=30"],
  ]
  it.each(cases)('account %j', (account, secret, uri) => expect(totpUri('Tanvo', account, secret)).toBe(uri))
})
