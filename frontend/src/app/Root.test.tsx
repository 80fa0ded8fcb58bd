// The whole page under its one outermost boundary: a render error in a part that no inner boundary holds (the
// sign-in gate, the header, the store bar, the update overlay) leaves the window chrome, the failure text and
// "Reload", and writes one line to the launcher's log, instead of a blank window.
import { rmSync } from 'node:fs'
import { render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../tests/rig/fakeLauncher'
import { launcherRoot } from '../../tests/rig/session'
import { quietBackendClient } from '../testing/backendClient'

const broken = vi.hoisted(() => ({ part: '' }))
function failIf(part: string) {
  if (broken.part === part) throw new Error(`${part} boom`)
}
vi.mock('../features/account/components/SignInScreen', async (original) => {
  const real = await original<typeof import('../features/account/components/SignInScreen')>()
  return { ...real, SignInScreen: () => (failIf('sign-in'), <real.SignInScreen />) }
})
vi.mock('../features/shell/components/AppHeader', async (original) => {
  const real = await original<typeof import('../features/shell/components/AppHeader')>()
  return { ...real, AppHeader: (props: Parameters<typeof real.AppHeader>[0]) => (failIf('header'), <real.AppHeader {...props} />) }
})
vi.mock('../features/catalogue/storefront/components/StoreNav', () => ({ StoreNav: () => (failIf('store bar'), <nav aria-label="Store" />) }))
vi.mock('../features/shell/components/LauncherUpdate', async (original) => {
  const real = await original<typeof import('../features/shell/components/LauncherUpdate')>()
  return { ...real, LauncherUpdateController: () => (failIf('update overlay'), <real.LauncherUpdateController />) }
})
// The store page itself has a boundary of its own; here it only has to stand.
vi.mock('../features/catalogue/storefront/components/StorePage', () => ({ StorePage: () => <p>Store page</p> }))

await quietBackendClient()
const { Root } = await import('./Root')

let fake: FakeLauncher
beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 503 })))
  localStorage.clear()
})
afterEach(() => {
  vi.unstubAllGlobals()
  fake.close()
  rmSync(fake.root, { recursive: true, force: true })
})

const logged = (text: string) => fake.logs.filter((l) => l.message.includes(text))

describe('a render error above every page', () => {
  it.each<[string, boolean]>([
    ['sign-in', false],
    ['header', true],
    ['store bar', true],
    ['update overlay', true],
  ])('in the %s shows "Reload" in the window and logs one line', async (part, signedIn) => {
    fake = new FakeLauncher({ root: launcherRoot({ session: signedIn ? undefined : null }) })
    window.__TANVO_IPC__ = fake.bridge()
    broken.part = part
    const reload = vi.fn()
    // The page gets its reload from the window; the test sees it asked for.
    vi.stubGlobal('location', { ...window.location, reload })
    render(<Root />)
    const note = await screen.findByRole('alert')
    expect(note).toHaveTextContent('Something went wrong in the launcher.')
    // The window can still be moved and closed: it has no title bar of its own.
    expect(screen.getByRole('button', { name: 'Close' })).toBeInTheDocument()
    within(note).getByRole('button', { name: 'Reload' }).click()
    expect(reload).toHaveBeenCalledTimes(1)
    await waitFor(() => expect(logged(`${part} boom`)).toHaveLength(1))
    expect(logged(`${part} boom`)[0]!.message).toMatch(new RegExp(`^\\[ui\\] window failed: Error: ${part} boom`))
  })

  it('without a render error the page is drawn as usual', async () => {
    fake = new FakeLauncher({ root: launcherRoot({ session: null }) })
    window.__TANVO_IPC__ = fake.bridge()
    broken.part = ''
    render(<Root />)
    expect(await screen.findByText('Sign in with your Tanvo account.')).toBeInTheDocument()
    expect(screen.queryByRole('alert')).toBeNull()
  })
})
