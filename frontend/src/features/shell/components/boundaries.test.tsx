// A page or a panel that fails to render: its part shows a short failure text with a way back, the error reaches
// the launcher's log, and the rest of the window keeps working.
import { act, render, screen, waitFor, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../../../tests/rig/fakeLauncher'
import { quietBackendClient } from '../../../testing/backendClient'

const boom = vi.hoisted(() => ({ store: false }))
vi.mock('../../catalogue/storefront/components/StorePage', () => ({
  StorePage: () => {
    if (boom.store) throw new Error('store page boom')
    return <p>Store page</p>
  },
}))
vi.mock('../../catalogue/storefront/components/StoreNav', () => ({ StoreNav: () => null }))
vi.mock('../settings/components/SettingsPanel', () => ({ SettingsPanel: () => <div role="dialog" aria-label="Settings" /> }))

await quietBackendClient()
const { PanelStore, RouteStore } = await import('../stores/navigation')
const { AppShell } = await import('./AppShell')

function Broken(): never {
  throw new Error('downloads panel boom')
}

let fake: FakeLauncher
beforeEach(() => {
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  PanelStore.setState({ open: null })
  RouteStore.setState({ route: { id: 'store' } })
  boom.store = false
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 503 })))
})
afterEach(() => {
  vi.unstubAllGlobals()
  fake.close()
})

const logged = (text: string) => fake.logs.filter((l) => l.message.includes(text))

describe('error boundaries', () => {
  it('a page that fails shows the failure text and a way back; the header keeps working', async () => {
    boom.store = true
    render(<AppShell username="jane" />)
    const note = screen.getByRole('alert')
    expect(note).toHaveTextContent('Something went wrong on this page.')
    await waitFor(() => expect(logged('store page boom')).toHaveLength(1))
    expect(logged('store page boom')[0]!.message).toMatch(/^\[ui\] page store failed: Error: store page boom/)

    await userEvent.click(screen.getByRole('button', { name: 'Settings' }))
    expect(await screen.findByRole('dialog', { name: 'Settings' })).toBeInTheDocument()
    act(() => PanelStore.getState().close())
    await userEvent.click(within(screen.getByRole('navigation', { name: 'Areas' })).getByRole('button', { name: 'Library' }))
    expect(RouteStore.getState().route.id).toBe('library')

    boom.store = false
    act(() => RouteStore.setState({ route: { id: 'store' } }))
    expect(await screen.findByText('Store page')).toBeInTheDocument()
  })

  it('"Back to the store" on a failed store page tries it again', async () => {
    boom.store = true
    render(<AppShell username="jane" />)
    boom.store = false
    await userEvent.click(within(screen.getByRole('alert')).getByRole('button', { name: 'Back to the store' }))
    expect(await screen.findByText('Store page')).toBeInTheDocument()
  })

  it('a panel that fails shows the failure text with "Close"; the page below stays', async () => {
    render(<AppShell username="jane" panels={{ downloads: <Broken /> }} />)
    act(() => PanelStore.getState().show('downloads'))
    const panel = await screen.findByRole('dialog', { name: 'Downloads' })
    expect(within(panel).getByRole('alert')).toHaveTextContent('Something went wrong in this panel.')
    expect(screen.getByText('Store page')).toBeInTheDocument()
    await waitFor(() => expect(logged('downloads panel boom')).toHaveLength(1))
    await userEvent.click(within(panel).getByRole('button', { name: 'Close' }))
    expect(PanelStore.getState().open).toBeNull()
    await userEvent.click(screen.getByRole('button', { name: 'Settings' }))
    expect(await screen.findByRole('dialog', { name: 'Settings' })).toBeInTheDocument()
  })
})
