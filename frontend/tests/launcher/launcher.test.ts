// The same dist/ inside the real launcher: the page renders from the embedded asset table under the launcher's
// policy, and plugin calls go through the real bridge and capability check.
import { existsSync } from 'node:fs'
import path from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { REPO_ROOT, VERSION } from '../rig/appConfig'
import { notAllowed } from '../rig/fakeLauncher'
import { signInDemo } from '../rig/devstackAccount'
import { fixedDevstack } from './fixedDevstack'
import { startLauncher, storeSignedIn, type LauncherSession } from './webdriver'

const binary = path.resolve(REPO_ROOT, process.env.BUILD_DIR ?? 'build', 'tanvo-launcher')

describe('inside the launcher', () => {
  let s: LauncherSession
  beforeAll(async () => {
    expect(existsSync(binary), `${binary} (build the launcher first)`).toBe(true)
    s = await startLauncher(binary)
    const deadline = Date.now() + 20_000
    while (!(await s.execute<boolean>("const i = document.querySelector('img[alt=Tanvo]'); return !!i && i.complete && i.naturalWidth > 0"))) {
      if (Date.now() > deadline) throw new Error('the page did not render the logo')
      await new Promise((r) => setTimeout(r, 100))
    }
  }, 60_000)
  afterAll(async () => s?.close())

  it('renders the document with the theme background', async () => {
    expect(await s.execute('return document.title')).toBe('Tanvo Launcher')
    expect(await s.execute('return getComputedStyle(document.body).backgroundColor')).toBe('rgb(14, 23, 41)')
    // The style sheet came through the asset scheme too, not only the document's own body style.
    expect(await s.execute("return getComputedStyle(document.documentElement).getPropertyValue('--color-primary')")).toBe('#a9c0f2')
    expect(await s.execute('return getComputedStyle(document.body).fontFamily')).toMatch(/^"?Geist"?, system-ui/)
    const fonts = `const done = arguments[0];
      Promise.all([document.fonts.load('16px Geist', 'aĄЖѢẮ'), document.fonts.load('16px "Geist Mono"', 'a▒')])
        .then(() => done(document.fonts.check('16px Geist', 'aĄЖѢẮ') && document.fonts.check('16px "Geist Mono"', 'a▒')), (e) => done(String(e)))`
    expect(await s.executeAsync(fonts)).toBe(true)
  })

  const call = `const [cmd, args, done] = arguments;
    window.__TANVO_IPC__.invoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ error: e }))`

  it.each([
    ['plugin:app|version', { ok: VERSION }],
    ['plugin:window|set_size', { error: notAllowed('plugin:window|set_size') }],
  ])('%s answers through the real bridge', async (cmd, expected) => {
    expect(await s.executeAsync(call, [cmd, {}])).toEqual(expected)
  })
})

async function waitFor(s: LauncherSession, condition: string, what: string): Promise<void> {
  const deadline = Date.now() + 20_000
  while (!(await s.execute<boolean>(condition))) {
    if (Date.now() > deadline) throw new Error(`the page did not show ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

const text = (t: string) => `return document.body.innerText.includes(${JSON.stringify(t)})`

describe('start gates inside the launcher', () => {
  let s: LauncherSession | undefined
  afterAll(async () => s?.close())

  it('without a session shows the sign-in screen (the backend client reads auth.json through the real store)', async () => {
    s = await startLauncher(binary)
    await waitFor(s, text('Sign in with your Tanvo account.'), 'the sign-in screen')
    await s.close()
    s = undefined
  }, 60_000)

  it('with a stored session shows the application shell', async () => {
    // A real session of a devstack on the launcher's own addresses, so the start check that asks the backend
    // about the session gets the same answer whatever else runs on this machine.
    const ds = await fixedDevstack()
    try {
      const account = await signInDemo(ds)
      s = await startLauncher(binary, (folders) => void storeSignedIn(folders, account))
      await waitFor(s, "return !!document.querySelector('button[aria-label=Settings]')", 'the shell header')
      expect(await s.execute(text('Sign in with your Tanvo account.'))).toBe(false)
      // Still signed in once the backend has answered the start check.
      await waitFor(s, "return performance.getEntriesByType('resource').some((e) => e.name.includes('/auth/v1/user'))", 'the session check')
      await new Promise((r) => setTimeout(r, 500))
      expect(await s.execute(text('Sign in with your Tanvo account.'))).toBe(false)
      expect(await s.execute<boolean>("return !!document.querySelector('button[aria-label=Settings]')")).toBe(true)
    } finally {
      await s?.close()
      s = undefined
      await ds.stop()
    }
  }, 60_000)
})
