// A second start of the real launcher with a tanvo://detail/<slug> link: it hands the link to the running
// instance and ends, and the running one shows that product page of the devstack's demo catalogue (it was on the
// library before).
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { afterAll, beforeAll, expect, it } from 'vitest'
import { signInDemo } from '../rig/devstackAccount'
import { buildDir, fixedDevstack } from './fixedDevstack'
import { findLauncherProcess } from './launcherProcess'
import { startLauncher, storeSignedIn, until, type LauncherSession } from './webdriver'

const binary = path.join(buildDir, 'tanvo-launcher')

let s: LauncherSession | undefined
let ds: Awaited<ReturnType<typeof fixedDevstack>> | undefined
let home = ''

/** The environment of the running launcher of this test (its bus, display and folders). */
function launcherEnv(): NodeJS.ProcessEnv {
  const found = findLauncherProcess(home, (exe) => exe.endsWith('tanvo-launcher'))
  if (!found) throw new Error('the running launcher was not found')
  return found.env
}

/** Waits until the page's `condition` (a function body) holds. */
const shows = (condition: string, what: string) => until(`the page to show ${what}`, () => s!.execute<boolean>(condition))

beforeAll(async () => {
  expect(existsSync(binary), `${binary} (build the launcher first)`).toBe(true)
  ds = await fixedDevstack()
  const account = await signInDemo(ds)
  s = await startLauncher(binary, (folders) => {
    home = folders.home
    storeSignedIn(folders, account)
  })
}, 60_000)
afterAll(async () => {
  await s?.close()
  await ds?.stop()
})

it('a second start with a product link opens that page in the first instance', async () => {
  const libraryArea = `[...document.querySelectorAll('nav[aria-label=Areas] button')].find((b) => b.textContent === 'Library')`
  await shows(`return !!${libraryArea}`, 'the application shell')
  await s!.execute(`${libraryArea}.click()`)
  await shows(`return ${libraryArea}.getAttribute('aria-current') === 'page'`, 'the library area')

  const second = spawn(binary, ['tanvo://detail/hello-tanvo'], { env: launcherEnv(), stdio: 'ignore' })
  const code = await new Promise<number | null>((resolve) => second.once('exit', resolve))
  expect(code, 'the second start hands over and ends').toBe(0)

  const storeArea = `[...document.querySelectorAll('nav[aria-label=Areas] button')].find((b) => b.textContent === 'Store')`
  await shows(`return ${storeArea}.getAttribute('aria-current') === 'page'`, 'the product page (store area)')
  await shows(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Back')`, "the product page's Back button")
  await shows(`return [...document.querySelectorAll('h1')].some((h) => h.textContent === 'Hello Tanvo')`, "Hello Tanvo's product page")
  expect(await s!.execute('return !!document.querySelector("input[aria-label=\'Search your library\']")')).toBe(false)
})
