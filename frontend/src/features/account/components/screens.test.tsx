// The sign-in, second-factor and age-gate screens with their backend calls replaced.
import { act, render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeLauncher } from '../../../../tests/rig/fakeLauncher'
import { AuthMessageStore } from '../stores/authMessage'
import { AgeSignalStore } from '../stores/ageSignal'

const calls: string[] = []
vi.mock('../api/signIn', async () => {
  const texts = await import('../api/signInTexts')
  return {
    PROVIDER_NAMES: { google: 'Google', github: 'GitHub' },
    passwordSignIn: vi.fn(async (email: string) => (calls.push(`password ${email}`), texts.TEXTS.passwordFailed)),
    requestEmailCode: vi.fn(async (email: string) => (calls.push(`code ${email}`), null)),
    verifyEmailCode: vi.fn(async (email: string, code: string) => (calls.push(`verify ${email} ${code}`), texts.TEXTS.codeFailed)),
    startProviderSignIn: vi.fn(async (p: string) => (calls.push(`provider ${p}`), null)),
  }
})
vi.mock('../api/watchSession', () => ({ signOut: vi.fn(async () => void calls.push('signOut')) }))
vi.mock('../api/twoFactor', () => ({
  verifySecondFactor: vi.fn(async (code: string) => (calls.push(`2fa ${code}`), 'Invalid code. Please try again.')),
}))

const { SignInScreen } = await import('./SignInScreen')
const { TwoFactorPrompt } = await import('./TwoFactor')
const { AgeGate } = await import('./AgeGate')

let fake: FakeLauncher
beforeEach(() => {
  fake = new FakeLauncher()
  window.__TANVO_IPC__ = fake.bridge()
  calls.length = 0
  AuthMessageStore.setState({ message: null })
  AgeSignalStore.setState({ bracket: undefined })
})
afterEach(() => fake.close())

describe('SignInScreen', () => {
  it('switching tabs keeps the values; a different email keeps the address', async () => {
    const user = userEvent.setup()
    render(<SignInScreen />)
    await user.type(screen.getByLabelText('Email'), 'jane@example.test')
    await user.click(screen.getByRole('button', { name: 'Email code' }))
    expect(screen.getByLabelText('Email')).toHaveValue('jane@example.test')
    expect(screen.getByText("We'll email you a sign-in code - no password needed.")).toBeInTheDocument()
    await user.click(screen.getByRole('button', { name: 'Send code' }))
    expect(await screen.findByText('jane@example.test', { selector: 'strong' })).toBeInTheDocument()
    await user.type(screen.getByLabelText('Sign-in code'), '12 34-56')
    expect(screen.getByLabelText('Sign-in code')).toHaveValue('123456')
    await user.click(screen.getByRole('button', { name: 'Sign in' }))
    expect(await screen.findByRole('alert')).toHaveTextContent('Invalid or expired code. Please check the email or request a new code.')
    AuthMessageStore.setState({ message: 'Sign-in took too long. Please try again.' })
    await user.click(screen.getByRole('button', { name: 'Use a different email' }))
    expect(screen.getByLabelText('Email')).toHaveValue('jane@example.test')
    // Like the other actions it clears the screen's error and the shared message.
    expect(screen.queryByRole('alert')).toBeNull()
    expect(AuthMessageStore.getState().message).toBeNull()
    expect(calls).toEqual(['code jane@example.test', 'verify jane@example.test 123456'])
  })

  it('the shared message shows until an action clears it', async () => {
    const user = userEvent.setup()
    render(<SignInScreen />)
    act(() => AuthMessageStore.getState().set('Sign-in took too long. Please try again.'))
    expect(screen.getByRole('alert')).toHaveTextContent('Sign-in took too long. Please try again.')
    await user.type(screen.getByLabelText('Email'), 'a@b.test')
    await user.type(screen.getByLabelText('Password'), 'x')
    await user.click(screen.getByRole('button', { name: 'Sign in' }))
    expect(await screen.findByRole('alert')).toHaveTextContent('Email or password incorrect.')
    expect(AuthMessageStore.getState().message).toBeNull()
  })

  it('sign-up and password reset open the maker site in the browser', async () => {
    render(<SignInScreen />)
    await userEvent.click(screen.getByRole('button', { name: 'Sign up' }))
    await userEvent.click(screen.getByRole('button', { name: 'Forgot password?' }))
    await userEvent.click(screen.getByRole('button', { name: 'Privacy' }))
    await vi.waitFor(() => expect(fake.opened).toEqual(['http://127.0.0.1:47880/auth/register', 'http://127.0.0.1:47880/auth/reset-password', 'http://127.0.0.1:47880/privacy']))
  })

  it('a provider sign-in waits; Back returns and clears the shared message', async () => {
    const user = userEvent.setup()
    render(<SignInScreen />)
    await user.click(screen.getByRole('button', { name: 'Continue with GitHub' }))
    expect(await screen.findByText('Continue signing in with GitHub in your browser.')).toBeInTheDocument()
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull()
    act(() => AuthMessageStore.getState().set('Access denied'))
    await user.click(screen.getByRole('button', { name: 'Try again' }))
    expect(calls).toEqual(['provider github', 'provider github'])
    await user.click(screen.getByRole('button', { name: '← Back' }))
    expect(screen.getByText('Sign in with your Tanvo account.')).toBeInTheDocument()
    expect(AuthMessageStore.getState().message).toBeNull()
  })
})

describe('TwoFactorPrompt', () => {
  it('Verify needs exactly 6 digits and shows the failure under the field', async () => {
    const user = userEvent.setup()
    render(<TwoFactorPrompt onSuccess={() => calls.push('ok')} />)
    const field = screen.getByLabelText('Authentication code')
    expect(field).toHaveFocus()
    await user.type(field, '12a345')
    expect(screen.getByRole('button', { name: 'Verify' })).toBeDisabled()
    await user.type(field, '67')
    expect(field).toHaveValue('123456')
    await user.click(screen.getByRole('button', { name: 'Verify' }))
    expect(await screen.findByRole('alert')).toHaveTextContent('Invalid code. Please try again.')
    await user.click(screen.getByRole('button', { name: 'Sign out and use a different account' }))
    expect(calls).toEqual(['2fa 123456', 'signOut'])
  })
})

describe('AgeGate', () => {
  it('shows Loading… with working window buttons until the bracket comes, then the children', async () => {
    let answer: (v: string) => void = () => {}
    fake.answer('age_bracket', () => new Promise((r) => (answer = r)))
    render(<AgeGate signedIn={false}>inside</AgeGate>)
    expect(screen.getByText('Loading…')).toBeInTheDocument()
    await userEvent.click(screen.getByRole('button', { name: 'Minimize' }))
    expect(fake.window.minimized).toBe(true)
    await act(async () => answer('16-17'))
    expect(await screen.findByText('inside')).toBeInTheDocument()
  })

  it('a failing age signal opens the gate after a warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    fake.answer('age_bracket', () => {
      throw 'age signal: not ready'
    })
    render(<AgeGate signedIn>inside</AgeGate>)
    expect(await screen.findByText('inside')).toBeInTheDocument()
    expect(warn.mock.calls[0]?.[0]).toBe('age signal unavailable:')
    expect(calls).toEqual([])
  })

  it('a session that begins while blocked is signed out', async () => {
    fake.answer('age_bracket', 'under-13')
    const { rerender } = render(<AgeGate signedIn={false}>inside</AgeGate>)
    expect(await screen.findByRole('heading', { name: 'Tanvo is for people aged 13 and older' })).toBeInTheDocument()
    expect(calls).toEqual([])
    rerender(<AgeGate signedIn>inside</AgeGate>)
    await vi.waitFor(() => expect(calls).toEqual(['signOut']))
    expect(screen.queryByText('inside')).toBeNull()
  })
})
