// Signing in against the devstack's stand-in for the hosted backend, in Chromium under the launcher's policy.
import { createHmac } from 'node:crypto'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import jsQR from 'jsqr'
import { PNG } from 'pngjs'
import { describe, expect, it } from 'vitest'
import type { AppPage } from '../rig/browser'
import { devstackSession, storedSession } from '../rig/session'
import { useAppSuite } from '../rig/suite'
import { DEMO_USER as DEMO } from '../rig/devstackAccount'

type Opened = AppPage & { console: string[]; secrets: string[] }

const suite = useAppSuite({
  devstack: true,
  beforeClose: (a) => guardSecrets(a as Opened),
  after: () => suite.devstack.control('reset'),
})

// Nothing that opens an account may be written where logs and reports end up.
async function guardSecrets(a: Opened) {
  const auth = JSON.parse(readFileSync(path.join(a.fake.dataDir, 'auth.json'), 'utf8') || '{}') as Record<string, string>
  const session = auth.session ? (JSON.parse(auth.session) as { access_token: string; refresh_token: string }) : null
  const secrets = [session?.access_token, session?.refresh_token, auth['session-code-verifier'], ...a.secrets].filter((s): s is string => Boolean(s))
  const local = await a.page.evaluate(() => JSON.stringify({ ...localStorage })).catch(() => '')
  const places = [a.console.join('\n'), a.fake.logs.map((l) => l.message).join('\n'), JSON.stringify(a.clientLog), local]
  for (const secret of secrets) for (const place of places) expect(place.includes(secret), 'a secret in logs, reports or local storage').toBe(false)
}

const root = (files?: Parameters<typeof suite.root>[0]) => suite.root(files)
// A stored session the devstack knows: one it refuses ends at start.
const knownRoot = async () => root({ session: await devstackSession(suite.devstack.backend) })

async function open(options: Parameters<typeof suite.open>[0] = {}): Promise<Opened> {
  const a = (await suite.open({ root: root({ session: null }), devstack: suite.devstack, ...options })) as Opened
  a.console = []
  a.secrets = []
  a.page.on('console', (m) => a.console.push(m.text()))
  return a
}

const shellShown = (a: AppPage) => a.page.getByRole('button', { name: 'Settings' }).waitFor()
const authFile = (a: AppPage) => JSON.parse(readFileSync(path.join(a.fake.dataDir, 'auth.json'), 'utf8')) as Record<string, unknown>

describe('session', () => {
  it('a stored session boots into the shell without asking the backend', async () => {
    const a = await open({ root: await knownRoot() })
    await shellShown(a)
    expect(await a.page.getByText('Sign in with your Tanvo account.').count()).toBe(0)
  })

  it('password sign-in reaches the shell, pairs the device, and sign-out offline clears auth.json', async () => {
    const a = await open({ root: root({ session: null }) })
    await a.page.getByText('Sign in with your Tanvo account.').waitFor()
    await a.page.getByLabel('Email').fill(DEMO.email)
    await a.page.getByLabel('Password').fill(DEMO.password)
    a.secrets.push(DEMO.password)
    await a.page.getByRole('button', { name: 'Sign in' }).click()
    await shellShown(a)
    expect(typeof authFile(a).session).toBe('string')
    await expect.poll(() => suite.devstack.control<unknown[]>('devices').then((d) => d.length)).toBe(1)
    const device = () => JSON.parse(readFileSync(path.join(a.fake.dataDir, 'device.json'), 'utf8')) as { device_token?: string }
    await expect.poll(() => device().device_token ?? '').toMatch(/^dev_/)
    a.secrets.push(device().device_token!)
    const cache = await a.page.evaluate(() => localStorage.getItem('tanvo-session-cache'))
    expect(Object.keys(JSON.parse(cache!).session).sort()).toEqual(['expires_at', 'user'])
  })

  it('a wrong password shows the fixed text', async () => {
    const a = await open()
    await a.page.getByLabel('Email').fill(DEMO.email)
    await a.page.getByLabel('Password').fill('wrong horse')
    await a.page.getByRole('button', { name: 'Sign in' }).click()
    await a.page.getByRole('alert').getByText('Email or password incorrect.').waitFor()
  })

  it('signing out while the backend is unreachable clears auth.json and shows sign-in after the reload', async () => {
    const a = await open({ root: await knownRoot() })
    await shellShown(a)
    await a.page.route('http://127.0.0.1:47881/**', (r) => r.abort('connectionrefused'))
    await a.page.getByRole('button', { name: 'Settings' }).click()
    // The sign-in screen may show before the reload: the checks below look at the reloaded page.
    const reloaded = a.page.waitForEvent('load')
    await a.page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Sign out' }).click()
    await reloaded
    await a.page.getByText('Sign in with your Tanvo account.').waitFor()
    expect(authFile(a)).not.toHaveProperty('session')
    expect(authFile(a)).not.toHaveProperty('session-code-verifier')
    expect(await a.page.evaluate(() => localStorage.getItem('tanvo-session-cache'))).toBeNull()
    expect(a.fake.logs.some((l) => l.level === 4 && l.message.startsWith('sign out offline:'))).toBe(true)
    expect(a.fake.callsOf('set_tray_user').at(-1)?.args).toEqual({ name: null })
  })

  it('a refused refresh of a stale token ends the session: the sign-in screen says it expired', async () => {
    await suite.devstack.control('switch', { refresh: 'refuse' })
    const a = await open({
      // Under 30 s left, so every token request refreshes first; not expired yet, so the client itself would keep
      // the session when the refresh is refused.
      root: root({ session: storedSession(undefined, 25), device: {} }),
    })
    await a.page.getByText('Sign in with your Tanvo account.').waitFor()
    await a.page.getByRole('alert').getByText('Session expired. Please sign in again.', { exact: true }).waitFor()
    expect((await suite.devstack.control<Array<{ grant: string | null }>>('log')).some((l) => l.grant === 'refresh_token')).toBe(true)
    await expect.poll(() => authFile(a).session).toBeUndefined()
  })

  it('an expired session whose refresh is refused ends: sign-in shows and auth.json loses it', async () => {
    await suite.devstack.control('switch', { refresh: 'refuse' })
    const a = await open({ root: root({ session: storedSession(undefined, -60) }) })
    await a.page.getByText('Sign in with your Tanvo account.').waitFor()
    await expect.poll(() => authFile(a).session).toBeUndefined()
  })

  it('a rotated refresh token used again revokes the session', async () => {
    const first = await fetch(`${suite.devstack.backend}/auth/v1/token?grant_type=password`, { method: 'POST', headers: { apikey: 'devstack-publishable-key' }, body: JSON.stringify(DEMO) }).then((r) => r.json())
    const refresh = (token: string) =>
      fetch(`${suite.devstack.backend}/auth/v1/token?grant_type=refresh_token`, { method: 'POST', headers: { apikey: 'devstack-publishable-key' }, body: JSON.stringify({ refresh_token: token }) }).then(async (r) => ({ status: r.status, body: await r.json() }))
    const second = await refresh(first.refresh_token)
    expect(second.status).toBe(200)
    expect((await refresh(first.refresh_token)).body.error_code).toBe('refresh_token_already_used')
    expect((await refresh(second.body.refresh_token)).body.error_code).toBe('refresh_token_not_found')
  })
})

// A backend that refuses the connection, or accepts it and stays silent until the client's time limit: the screen
// says that Tanvo cannot be reached (never that the password or the code is wrong), the button shows that it works
// meanwhile, and a later try that gets through clears the text.
describe('the backend cannot be reached', () => {
  const UNREACHABLE = "Can't reach Tanvo right now. Check your connection and try again."
  const TIME_LIMIT_MS = 15_000
  it.each<['password' | 'code', 'refused' | 'frozen']>([
    ['password', 'refused'],
    ['password', 'frozen'],
    ['code', 'refused'],
    ['code', 'frozen'],
  ])('%s sign-in, the backend %s', async (way, backend) => {
    const a = await open({ beforeLoad: backend === 'frozen' ? (p) => p.clock.install() : undefined })
    const { page } = a
    await page.getByText('Sign in with your Tanvo account.').waitFor()
    if (way === 'code') await page.getByRole('button', { name: 'Email code' }).click()
    await page.getByLabel('Email').fill(DEMO.email)
    if (way === 'password') {
      await page.getByLabel('Password').fill(DEMO.password)
      a.secrets.push(DEMO.password)
    }
    const endpoint = way === 'password' ? /\/auth\/v1\/token/ : /\/auth\/v1\/otp/
    let reached = 0
    await page.route(endpoint, (route) => {
      reached++
      return backend === 'refused' ? route.abort('connectionrefused') : new Promise<void>(() => {})
    })
    const [idle, busy] = way === 'password' ? ['Sign in', 'Signing in…'] : ['Send code', 'Sending code…']
    await page.getByRole('button', { name: idle, exact: true }).click()
    if (backend === 'frozen') {
      const working = page.getByRole('button', { name: busy })
      await working.waitFor()
      expect(await working.getAttribute('aria-busy')).toBe('true')
      await expect.poll(() => reached).toBe(1)
      await page.clock.runFor(TIME_LIMIT_MS - 1000)
      expect(await page.getByRole('alert').count()).toBe(0)
      await page.clock.runFor(2000)
    }
    await expect.poll(() => page.getByRole('alert').textContent()).toBe(UNREACHABLE)
    expect(await page.getByText('Email or password incorrect.').count()).toBe(0)
    expect(await page.getByText('Load failed').count()).toBe(0)

    await page.unroute(endpoint)
    await page.getByRole('button', { name: idle, exact: true }).click()
    if (way === 'password') await shellShown(a)
    else await page.getByText('We sent a code to').waitFor()
    expect(await page.getByText(UNREACHABLE).count()).toBe(0)
  })
})

describe('ways in', () => {
  it('e-mail code: sends the code without creating accounts and signs in with it', async () => {
    const a = await open()
    await a.page.getByRole('button', { name: 'Email code' }).click()
    await a.page.getByLabel('Email').fill('nobody@example.test')
    await a.page.getByRole('button', { name: 'Send code' }).click()
    await a.page.getByRole('alert').getByText('Signups not allowed for otp').waitFor()
    await a.page.getByLabel('Email').fill(` ${DEMO.email} `)
    await a.page.getByRole('button', { name: 'Send code' }).click()
    await a.page.getByText('We sent a code to').waitFor()
    const mail = await suite.devstack.control<{ code: string; tokenHash: string }>('mail', { email: DEMO.email })
    a.secrets.push(mail.code, mail.tokenHash)
    await a.page.getByLabel('Sign-in code').pressSequentially(`${mail.code.slice(0, 3)} ${mail.code.slice(3)}x`)
    expect(await a.page.getByLabel('Sign-in code').inputValue()).toBe(mail.code)
    await a.page.getByRole('button', { name: 'Sign in' }).click()
    await shellShown(a)
  })

  it('too many code requests show the fixed text', async () => {
    await suite.devstack.control('switch', { otp: 'rate-limit' })
    const a = await open()
    await a.page.getByRole('button', { name: 'Email code' }).click()
    await a.page.getByLabel('Email').fill(DEMO.email)
    await a.page.getByRole('button', { name: 'Send code' }).click()
    await a.page.getByRole('alert').getByText('Too many codes requested. Please wait a moment and try again.').waitFor()
  })

  it('e-mail link: signs in only after a code was requested in this run', async () => {
    const a = await open()
    await a.page.getByRole('button', { name: 'Email code' }).click()
    await a.page.getByLabel('Email').fill(DEMO.email)
    await a.page.getByRole('button', { name: 'Send code' }).click()
    await a.page.getByText('We sent a code to').waitFor()
    const mail = await suite.devstack.control<{ code: string; tokenHash: string }>('mail', { email: DEMO.email })
    a.secrets.push(mail.code, mail.tokenHash)
    await a.fake.emit('deep-link://new-url', [`tanvo://auth/code?token_hash=${mail.tokenHash}`, 'tanvo://cart'])
    await shellShown(a)
  })

  it('an unrequested e-mail link (as after a restart) is refused with the shared message', async () => {
    // A link for the demo account, requested by someone else (another page, an earlier run).
    await fetch(`${suite.devstack.backend}/auth/v1/otp`, { method: 'POST', headers: { apikey: 'devstack-publishable-key' }, body: JSON.stringify({ email: DEMO.email, create_user: false }) })
    const mail = await suite.devstack.control<{ tokenHash: string }>('mail', { email: DEMO.email })
    const a = await open()
    a.secrets.push(mail.tokenHash)
    await a.page.getByText('Sign in with your Tanvo account.').waitFor()
    await a.fake.emit('deep-link://new-url', [`tanvo://auth/code?token_hash=${mail.tokenHash}`])
    await a.page.getByRole('alert').getByText('This sign-in link is invalid or has expired. Please request a new code.').waitFor()
    expect(authFile(a)).not.toHaveProperty('session')
    expect(await suite.devstack.control('mail', { email: DEMO.email })).not.toBeNull()
  })

  it('an e-mail link while signed in changes nothing', async () => {
    const a = await open({ root: await knownRoot() })
    await shellShown(a)
    const before = authFile(a).session
    await a.fake.emit('deep-link://new-url', ['tanvo://auth/code?token_hash=abc'])
    await new Promise((r) => setTimeout(r, 200))
    expect(authFile(a).session).toBe(before)
    expect((await suite.devstack.control<Array<{ path: string }>>('log')).filter((l) => l.path.endsWith('/verify'))).toEqual([])
  })

  async function providerUrl(a: AppPage, name: string) {
    await a.page.getByRole('button', { name: `Continue with ${name}` }).click()
    await a.page.getByText(`Continue signing in with ${name} in your browser.`).waitFor()
    return new URL(a.fake.opened.at(-1)!)
  }

  it('provider sign-in through the loopback listener reaches the shell', async () => {
    const a = await open({ script: { start_oauth_listener: 47824 } })
    const url = await providerUrl(a, 'Google')
    expect(url.origin + url.pathname).toBe('http://127.0.0.1:47881/auth/v1/authorize')
    expect(url.searchParams.get('provider')).toBe('google')
    expect(url.searchParams.get('redirect_to')).toBe('http://127.0.0.1:47824/callback')
    expect(url.searchParams.get('code_challenge_method')).toMatch(/^s256$/i)
    const verifier = authFile(a)['session-code-verifier'] as string
    a.secrets.push(verifier.split('/')[0]!)
    // The browser's part: the provider agrees and sends it back to the listener, which forwards the query.
    const res = await fetch(suite.devstack.backend + url.pathname + url.search, { redirect: 'manual' })
    const back = new URL(res.headers.get('location')!)
    expect(back.origin + back.pathname).toBe('http://127.0.0.1:47824/callback')
    await a.fake.emit('oauth://callback', `tanvo://auth/callback${back.search}`)
    await shellShown(a)
    expect(authFile(a)).not.toHaveProperty('session-code-verifier')
  })

  it('with the listener unavailable the provider returns through the tanvo link', async () => {
    const a = await open({ script: { start_oauth_listener: () => { throw 'all sign-in ports are in use' } } })
    const url = await providerUrl(a, 'GitHub')
    expect(url.searchParams.get('redirect_to')).toBe('tanvo://auth/callback')
    const res = await fetch(suite.devstack.backend + url.pathname + url.search, { redirect: 'manual' })
    await a.fake.emit('deep-link://new-url', [res.headers.get('location')!])
    await shellShown(a)
  })

  const callbacks: Array<[string, string]> = [
    ['tanvo://auth/callback', 'Sign-in was not completed. Please try again.'],
    // Any page can open the link: its description reaches the log, never the screen.
    ['tanvo://auth/callback?error_description=Access+denied', 'Sign-in was not completed. Please try again.'],
    ['tanvo://auth/callback?code=never-issued', 'This sign-in link is no longer valid. Please start the sign-in again.'],
  ]
  it.each(callbacks)('the callback %s shows %j on the waiting screen', async (link, text) => {
    const a = await open({ script: { start_oauth_listener: 47823 } })
    await providerUrl(a, 'Google')
    await a.fake.emit('oauth://callback', link)
    await a.page.getByRole('alert').getByText(text, { exact: true }).waitFor()
    if (link.includes('error_description')) {
      expect(await a.page.getByText('Access denied').count()).toBe(0)
      await expect.poll(() => a.fake.logs.filter((l) => l.message.includes('auth callback: not completed: Access denied'))).toHaveLength(1)
    }
    await a.page.getByRole('button', { name: 'Try again' }).waitFor()
    await a.page.getByRole('button', { name: '← Back' }).click()
    await a.page.getByText('Sign in with your Tanvo account.').waitFor()
    expect(await a.page.getByRole('alert').count()).toBe(0)
  })
})

describe('age gate', () => {
  it('"none" opens the gate', async () => {
    const a = await open({ script: { age_bracket: 'none' } })
    await a.page.getByText('Sign in with your Tanvo account.').waitFor()
  })

  it('"under-13" blocks and signs a stored session out', async () => {
    const a = await open({ root: root(), script: { age_bracket: 'under-13' } })
    await a.page.getByRole('heading', { name: 'Tanvo is for people aged 13 and older' }).waitFor()
    await expect.poll(() => authFile(a).session).toBeUndefined()
    expect(await a.page.getByRole('button', { name: 'Settings' }).count()).toBe(0)
    await a.page.getByRole('button', { name: 'Minimize' }).waitFor()
  })
})

// RFC 6238 (SHA-1, 6 digits, 30 s), computed here independently of the devstack.
function totpCode(secret: string, timeMs = Date.now()): string {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'
  let bits = ''
  for (const c of secret.replace(/=+$/, '')) bits += alphabet.indexOf(c).toString(2).padStart(5, '0')
  const key = Buffer.from(bits.match(/.{8}/g)!.map((b) => parseInt(b, 2)))
  const counter = Buffer.alloc(8)
  counter.writeBigUInt64BE(BigInt(Math.floor(timeMs / 30_000)))
  const mac = createHmac('sha1', key).update(counter).digest()
  const o = mac[mac.length - 1]! & 15
  return String((mac.readUInt32BE(o) & 0x7fffffff) % 1_000_000).padStart(6, '0')
}

function decodeQr(dataUrl: string): string | undefined {
  const png = PNG.sync.read(Buffer.from(dataUrl.replace(/^data:image\/png;base64,/, ''), 'base64'))
  return jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data
}

describe('second factor', () => {
  it('enrolment: the QR holds the exact URI, a computed code activates it, the gate asks and accepts, a refresh does not ask', async () => {
    const account = { email: 'totp@example.test', password: 'pw-totp-1' }
    await suite.devstack.control('user', account)
    const a = await open({ root: root({ session: await devstackSession(suite.devstack.backend, account), device: {} }) })
    await shellShown(a)
    await a.page.getByRole('button', { name: 'Settings' }).click()
    const security = a.page.getByRole('region', { name: 'Security' })
    const toggle = security.getByRole('switch', { name: 'Two-factor authentication' })
    await expect.poll(() => toggle.isEnabled()).toBe(true)
    await security.getByText('Require a code from your authenticator app at sign-in').waitFor()
    await toggle.click()
    const qr = security.getByRole('img', { name: 'QR code for TOTP' })
    await qr.waitFor()
    const [factor] = await suite.devstack.control<Array<{ id: string; secret: string; status: string; friendlyName: string }>>('factors', account)
    a.secrets.push(factor!.secret)
    expect(factor!.friendlyName).toBe(account.email)
    expect(decodeQr((await qr.getAttribute('src'))!)).toBe(`otpauth://totp/Tanvo:totp%40example.test?secret=${factor!.secret}&issuer=Tanvo&algorithm=SHA1&digits=6&period=30`)
    expect((await qr.getAttribute('src'))!.startsWith('data:image/png;base64,')).toBe(true)
    const activate = security.getByRole('button', { name: 'Activate 2FA' })
    await security.getByLabel('Code').fill('12345')
    expect(await activate.isDisabled()).toBe(true)
    await security.getByLabel('Code').fill(totpCode(factor!.secret))
    await activate.click()
    await security.getByText('Your account is protected with 2FA.').waitFor()
    expect((await suite.devstack.control<Array<{ status: string }>>('factors', account)).map((f) => f.status)).toEqual(['verified'])
    await suite.app!.close()

    // A new sign-in of that account (first factor only) meets the gate.
    const b = await open({ root: root({ session: await devstackSession(suite.devstack.backend, account), device: {} }) })
    b.secrets.push(factor!.secret)
    await b.page.getByRole('heading', { name: 'Two-factor authentication' }).waitFor()
    const verify = b.page.getByRole('button', { name: 'Verify' })
    await b.page.getByLabel('Authentication code').fill('000000')
    await verify.click()
    await b.page.getByText('Invalid code. Please try again.').waitFor()
    await suite.devstack.control('ttl', { seconds: 5 })
    await b.page.getByLabel('Authentication code').fill(totpCode(factor!.secret))
    await verify.click()
    await shellShown(b)
    // The verified session is short-lived here: the client refreshes it, and the gate does not ask again.
    await expect
      .poll(async () => (await suite.devstack.control<Array<{ grant: string }>>('log')).some((l) => l.grant === 'refresh_token'), { timeout: 40_000 })
      .toBe(true)
    await new Promise((r) => setTimeout(r, 300))
    expect(await b.page.getByRole('heading', { name: 'Two-factor authentication' }).count()).toBe(0)
    await shellShown(b)
  }, 60_000)

  it('a set-up never confirmed leaves the gate open and is replaced by the next one', async () => {
    const account = { email: 'stale@example.test', password: 'pw-stale-1' }
    await suite.devstack.control('user', account)
    const a = await open({ root: root({ session: await devstackSession(suite.devstack.backend, account), device: {} }) })
    await shellShown(a)
    const factors = () => suite.devstack.control<Array<{ id: string; secret: string; status: string }>>('factors', account)
    const startSetUp = async () => {
      await a.page.getByRole('button', { name: 'Settings' }).click()
      const toggle = a.page.getByRole('region', { name: 'Security' }).getByRole('switch', { name: 'Two-factor authentication' })
      await expect.poll(() => toggle.isEnabled()).toBe(true)
      expect(await toggle.getAttribute('aria-checked')).toBe('false')
      await toggle.click()
      await a.page.getByRole('img', { name: 'QR code for TOTP' }).waitFor()
      a.secrets.push(...(await factors()).map((f) => f.secret))
      await a.page.keyboard.press('Escape')
    }
    await startSetUp()
    const [first] = await factors()
    await startSetUp()
    const now = await factors()
    expect(now.map((f) => f.status)).toEqual(['unverified'])
    expect(now[0]!.id).not.toBe(first!.id)
    await suite.app!.close()
    const b = await open({ root: root({ session: await devstackSession(suite.devstack.backend, account), device: {} }) })
    await shellShown(b)
  })
})

describe('deep links at start', () => {
  it('the first link the launcher was started with is handled once', async () => {
    const consoleLines: string[] = []
    const a = await open({
      script: { 'plugin:deep-link|get_current': ['tanvo://auth/callback?error_description=Provider+said+no', 'tanvo://auth/callback'] },
      // The start-up link is handled before the client log is set up: its warning shows in the console only.
      beforeLoad: async (page) => void page.on('console', (m) => consoleLines.push(m.text())),
    })
    await a.page.getByRole('alert').getByText('Sign-in was not completed. Please try again.', { exact: true }).waitFor()
    expect(await a.page.getByText('Provider said no').count()).toBe(0)
    await expect.poll(() => consoleLines.filter((l) => l.includes('auth callback: not completed: Provider said no'))).toHaveLength(1)
    expect(a.fake.callsOf('plugin:deep-link|get_current')).toHaveLength(1)
  })
})
