import { afterEach, describe, expect, it } from 'vitest'
import { noteBackendAnswer, onSessionRefusal, type SessionRefusal } from './sessionRefusals'

const KEY = 'sb_publishable_test-key-for-the-refusal-table'
const BASE = 'http://127.0.0.1:47881'
const user = { Authorization: 'Bearer eyJ.user.token' }

describe('what a backend answer says about the session', () => {
  let stop = () => {}
  afterEach(() => stop())

  it.each<[string, string, Record<string, string>, number, SessionRefusal[]]>([
    ['a table query with the user token, 401', '/rest/v1/tools?select=id', user, 401, ['request']],
    ['the user, 401', '/auth/v1/user', user, 401, ['request']],
    ['a table query signed out (the publishable key), 401', '/rest/v1/tools', { Authorization: `Bearer ${KEY}` }, 401, []],
    ['no Authorization header, 401', '/rest/v1/tools', {}, 401, []],
    ['the user token, 403', '/rest/v1/tools', user, 403, []],
    ['the user token, 500', '/rest/v1/tools', user, 500, []],
    ['the user token, 200', '/rest/v1/tools', user, 200, []],
    ['a refused refresh (400)', '/auth/v1/token?grant_type=refresh_token', {}, 400, ['refresh']],
    ['a refused refresh (401)', '/auth/v1/token?grant_type=refresh_token', {}, 401, ['refresh']],
    ['a refresh, too many requests', '/auth/v1/token?grant_type=refresh_token', {}, 429, []],
    ['a refresh, time limit', '/auth/v1/token?grant_type=refresh_token', {}, 408, []],
    ['a refresh, 503', '/auth/v1/token?grant_type=refresh_token', {}, 503, []],
    ['a refresh, 200', '/auth/v1/token?grant_type=refresh_token', {}, 200, []],
    ['a wrong password (400)', '/auth/v1/token?grant_type=password', {}, 400, []],
    ['a refused code exchange (400)', '/auth/v1/token?grant_type=pkce', {}, 400, []],
  ])('%s', (_name, path, headers, status, expected) => {
    const seen: SessionRefusal[] = []
    stop = onSessionRefusal((r) => seen.push(r))
    noteBackendAnswer(BASE + path, new Headers(headers), status, KEY)
    expect(seen).toEqual(expected)
  })

  it('stops reporting to a listener once it has stopped listening', () => {
    const seen: SessionRefusal[] = []
    onSessionRefusal((r) => seen.push(r))()
    noteBackendAnswer(`${BASE}/rest/v1/tools`, new Headers(user), 401, KEY)
    expect(seen).toEqual([])
  })
})
