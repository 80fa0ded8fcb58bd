// The downloads panel's groups, row texts and buttons over the installs store.
import { act, render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FakeLauncher } from '../../../../tests/rig/fakeLauncher'
import { InstallsStore, resetInstallsForTests } from '../stores/installs'
import type { InstallEntry } from '../types'
import { DownloadsPanel, statusText } from './DownloadsPanel'

let fake: FakeLauncher
beforeEach(() => {
  resetInstallsForTests()
  fake = new FakeLauncher({ script: { cancel_download: null } })
  window.__TANVO_IPC__ = fake.bridge()
})
afterEach(() => fake.close())

const entry = (patch: Partial<InstallEntry>): InstallEntry => ({ toolId: 't', toolTitle: 't', version: '', state: 'running', downloaded: 0, total: null, speedBps: 0, ...patch })
const MB = 1024 * 1024

describe('statusText', () => {
  it.each<[Partial<InstallEntry>, string]>([
    [{ state: 'queued' }, 'Waiting'],
    [{ state: 'done' }, 'Installed'],
    [{ state: 'cancelled' }, 'Cancelled'],
    [{ state: 'error' }, 'Failed'],
    [{ downloaded: 12 * MB, total: 48.3 * MB, speedBps: 2.1 * MB }, '12.0 MB of 48.3 MB · 2.1 MB/s · 17s left'],
    [{ downloaded: 3.2 * MB, total: null, speedBps: 1.1 * MB }, '3.2 MB · 1.1 MB/s'],
    [{ downloaded: 3.2 * MB, total: 0, speedBps: 0 }, '3.2 MB'],
    [{ downloaded: 1024, total: 4096, speedBps: 0 }, '1.0 KB of 4.0 KB'],
  ])('%j reads %j', (patch, text) => {
    expect(statusText(entry(patch))).toBe(text)
  })
})

describe('DownloadsPanel', () => {
  const set = (id: string, patch: Partial<InstallEntry>) => act(() => InstallsStore.getState().set(id, patch))

  it('groups running, "Up next" and "Finished" in the order the entries were first created', () => {
    set('f1', { state: 'done', toolTitle: 'Finished One', version: '2.0' })
    set('r1', { state: 'running', toolTitle: 'Runner', total: 100, downloaded: 40 })
    set('q1', { state: 'queued', toolTitle: 'Queued One' })
    set('f2', { state: 'error', toolTitle: 'Broken', error: 'disk full' })
    set('q2', { state: 'queued', toolTitle: 'Queued Two' })
    render(<DownloadsPanel />)
    expect(screen.queryByText('Nothing downloading right now.')).toBeNull()
    const names = (label: string) => within(screen.getByRole('list', { name: label })).getAllByRole('button').map((b) => b.getAttribute('aria-label'))
    expect(names('Downloading')).toEqual(['Cancel Runner'])
    expect(names('Up next')).toEqual(['Cancel Queued One', 'Cancel Queued Two'])
    expect(names('Finished')).toEqual(['Remove Finished One', null, 'Remove Broken'])
    // A failed download offers to try again.
    expect(within(screen.getByRole('list', { name: 'Finished' })).getByRole('button', { name: 'Try again' })).toBeInTheDocument()
    expect(screen.getByRole('progressbar', { name: 'Runner download' })).toHaveAttribute('aria-valuenow', '40')
    expect(screen.getByText('v2.0 · Installed')).toBeInTheDocument()
    expect(screen.getByText('disk full')).toHaveClass('text-danger')
    expect(screen.getAllByRole('progressbar')).toHaveLength(1)
  })

  it('with only finished entries shows the sentence above the "Finished" group, and Remove only drops the row', async () => {
    const user = userEvent.setup()
    set('f1', { state: 'cancelled' })
    render(<DownloadsPanel />)
    expect(screen.getByText('Nothing downloading right now.')).toBeInTheDocument()
    expect(screen.getByText('Finished')).toBeInTheDocument()
    expect(screen.queryByText('Up next')).toBeNull()
    await user.click(screen.getByRole('button', { name: 'Remove f1' }))
    expect(screen.queryByText('Finished')).toBeNull()
    expect(fake.callsOf('cancel_download')).toEqual([])
  })

  it('a queued row cancels through the launcher', async () => {
    const user = userEvent.setup()
    set('q1', { state: 'queued', toolTitle: 'Queued One' })
    render(<DownloadsPanel />)
    expect(screen.getByRole('button', { name: 'Cancel Queued One' })).toHaveAttribute('title', 'Cancel')
    await user.click(screen.getByRole('button', { name: 'Cancel Queued One' }))
    expect(fake.callsOf('cancel_download').map((c) => c.args)).toEqual([{ toolId: 'q1' }])
    expect(await screen.findByText('Nothing downloading right now.')).toBeInTheDocument()
  })
})
