// Launcher data folders prepared before the page starts: a stored session in auth.json, settings in settings.json.
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { DEMO_USER } from './devstackAccount'

const b64 = (v: unknown) => Buffer.from(JSON.stringify(v)).toString('base64url')

/** A session as the backend client stores it, valid for an hour; its token is not signed by any backend. */
export function storedSession(userId = '11111111-1111-4111-8111-111111111111', expiresInS = 3600) {
  const exp = Math.floor(Date.now() / 1000) + expiresInS
  return {
    access_token: `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ sub: userId, exp, aal: 'aal1', session_id: 's-1', role: 'authenticated' })}.unsigned`,
    token_type: 'bearer',
    expires_in: expiresInS,
    expires_at: exp,
    refresh_token: 'stored-refresh-token',
    user: { id: userId, aud: 'authenticated', role: 'authenticated', email: 'jane@example.test', app_metadata: {}, user_metadata: {}, created_at: '2026-01-01T00:00:00Z' },
  }
}

/**
 * A launcher data folder (pass as `root` to openApp); the caller removes it. With a session it is also paired (a
 * stored device token), so that a page without a devstack makes no pairing request.
 */
export function launcherRoot(files: { session?: object | null; settings?: Record<string, unknown>; device?: Record<string, unknown> } = {}): string {
  const root = mkdtempSync(path.join(tmpdir(), 'tanvo-launcher-root-'))
  const data = path.join(root, 'data')
  mkdirSync(data, { recursive: true, mode: 0o700 })
  const session = files.session === undefined ? storedSession() : files.session
  writeFileSync(path.join(data, 'auth.json'), JSON.stringify(session ? { session: JSON.stringify(session) } : {}), { mode: 0o600 })
  if (files.settings) writeFileSync(path.join(data, 'settings.json'), JSON.stringify(files.settings))
  const device = files.device ?? (session ? { device_token: 'dev_stored-device-token' } : undefined)
  if (device) writeFileSync(path.join(data, 'device.json'), JSON.stringify(device), { mode: 0o600 })
  return root
}

/** A real session of the devstack's demo account, as the backend client stores it. */
export async function devstackSession(backend: string, account = DEMO_USER): Promise<object> {
  const res = await fetch(`${backend}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { apikey: 'devstack-publishable-key', 'content-type': 'application/json' },
    body: JSON.stringify(account),
  })
  if (!res.ok) throw new Error(`devstack sign-in: ${res.status}`)
  return (await res.json()) as object
}
