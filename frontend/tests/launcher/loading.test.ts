// The real launcher started signed in while the devstack holds every table answer for a second: the store shows
// its loading state, and no "0 tools" text and no "?" avatar appear before the catalogue arrives.
import { existsSync } from 'node:fs'
import path from 'node:path'
import { afterAll, beforeAll, expect, it } from 'vitest'
import { signInDemo } from '../rig/devstackAccount'
import { buildDir, fixedDevstack } from './fixedDevstack'
import { startLauncher, storeSignedIn, until, type LauncherSession } from './webdriver'

const binary = path.join(buildDir, 'tanvo-launcher')

let s: LauncherSession | undefined
let ds: Awaited<ReturnType<typeof fixedDevstack>> | undefined

const hold = async (ms: number) => {
  const res = await fetch(`${ds!.backend}/__control/tables/hold`, { method: 'POST', body: JSON.stringify({ ms }) })
  expect(res.ok).toBe(true)
}

beforeAll(async () => {
  expect(existsSync(binary), `${binary} (build the launcher first)`).toBe(true)
  ds = await fixedDevstack()
  const account = await signInDemo(ds)
  await hold(1000)
  s = await startLauncher(binary, (folders) => void storeSignedIn(folders, account))
}, 60_000)
afterAll(async () => {
  await s?.close()
  await ds?.stop()
})

it('no "0 tools" and no "?" avatar before the catalogue arrives', async () => {
  // Watches every change of the page from now on; what stood there already is checked at once.
  const atStart = await s!.execute<{ text: string; catalogue: boolean }>(`
    window.__seen = [];
    const check = () => {
      const t = document.body ? document.body.innerText : '';
      if (/\\b0 tools\\b/.test(t)) window.__seen.push('0 tools');
      if (t.includes('No tools yet')) window.__seen.push('No tools yet');
      const account = document.querySelector('button[aria-label=Account]');
      if (account && account.textContent.trim() === '?') window.__seen.push('?');
      if ([...document.querySelectorAll('[role=status]')].some((e) => e.textContent.includes('Loading the store'))) window.__seen.push('loading');
    };
    check();
    new MutationObserver(check).observe(document, { subtree: true, childList: true, characterData: true });
    return { text: document.body.innerText, catalogue: !!document.querySelector('section[aria-label="New on Tanvo"]') };`)
  expect(atStart.catalogue, `the catalogue was already there when the watch began: ${atStart.text}`).toBe(false)
  await until('the catalogue', () => s!.execute<boolean>(`return !!document.querySelector('section[aria-label="New on Tanvo"]')`))
  await until('the account initial', () => s!.execute<boolean>(`return document.querySelector('button[aria-label=Account]').textContent.trim() === 'D'`))
  const seen = await s!.execute<string[]>('return window.__seen')
  expect(seen.filter((t) => t !== 'loading')).toEqual([])
  expect(seen, 'the store showed its loading state while the answers were held').toContain('loading')
}, 60_000)
