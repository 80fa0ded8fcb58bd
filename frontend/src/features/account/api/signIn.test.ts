// Completing a provider sign-in from its callback link: what the shared sign-in message says.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { AuthMessageStore } from '../stores/authMessage'

const exchange = vi.hoisted(() => ({ calls: [] as string[] }))
vi.mock('../client/backendClient', () => ({
  backendClient: {
    auth: {
      exchangeCodeForSession: async (code: string) => {
        exchange.calls.push(code)
        return { error: null }
      },
    },
  },
}))
const { completeAuthCallback, TEXTS } = await import('./signIn')

beforeEach(() => {
  exchange.calls = []
  AuthMessageStore.setState({ message: 'earlier' })
})

describe('a callback link without a code', () => {
  it.each<[string, string | null]>([
    ['without a description', null],
    ['with a description of the caller\'s choosing', 'Your account is locked. Call +1 555 0100 to unlock it.'],
  ])('%s shows the fixed text; the description only reaches the log', async (_n, description) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await completeAuthCallback(null, description)
    expect(AuthMessageStore.getState().message).toBe(TEXTS.notCompleted)
    expect(TEXTS.notCompleted).toBe('Sign-in was not completed. Please try again.')
    expect(exchange.calls).toEqual([])
    if (description) expect(warn).toHaveBeenCalledWith('auth callback: not completed:', description)
    else expect(warn).not.toHaveBeenCalled()
  })

  it('a code is exchanged and clears the message', async () => {
    await completeAuthCallback('c1', null)
    expect(exchange.calls).toEqual(['c1'])
    expect(AuthMessageStore.getState().message).toBeNull()
  })
})
