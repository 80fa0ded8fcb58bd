// The sign-in screen's state: the method, the fields, a provider sign-in waiting in the browser, and the errors.
import { useState, type FormEvent } from 'react'
import { passwordSignIn, requestEmailCode, startProviderSignIn, verifyEmailCode, type Provider } from '../api/signIn'
import { AuthMessageStore, setMessage } from '../stores/authMessage'

export type SignInMode = 'password' | 'code'

export interface SignIn {
  mode: SignInMode
  email: string
  password: string
  code: string
  /** The email code has been sent: the form asks for it. */
  codeSent: boolean
  busy: boolean
  /** The error to show: this screen's own, else the one another part of sign-in left. */
  shown: string | null
  /** "Send a new code" answered: the screen says so, until the next action. */
  resent: boolean
  /** The provider whose sign-in waits in the browser, or null. */
  pending: Provider | null
  setEmail(text: string): void
  setPassword(text: string): void
  setCode(text: string): void
  switchTo(mode: SignInMode): void
  provider(p: Provider): Promise<void>
  backFromProvider(): void
  sendCode(): Promise<void>
  otherEmail(): void
  submitPassword(e: FormEvent): void
  submitCode(e: FormEvent): void
}

export function useSignIn(): SignIn {
  const shared = AuthMessageStore((s) => s.message)
  const [mode, setMode] = useState<SignInMode>('password')
  const [email, setEmail] = useState('')
  const [password, setPassword] = useState('')
  const [code, setCode] = useState('')
  const [codeSent, setCodeSent] = useState(false)
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState<string | null>(null)
  const [pending, setPending] = useState<Provider | null>(null)
  const [resent, setResent] = useState(false)

  const clear = () => {
    setError(null)
    setMessage(null)
    setResent(false)
  }

  // An error belongs to the form it came from: the other tab starts without it.
  const switchTo = (next: SignInMode) => {
    if (next !== mode) setError(null)
    setMode(next)
  }

  const provider = async (p: Provider) => {
    clear()
    const failure = await startProviderSignIn(p)
    if (failure) setError(failure)
    else setPending(p)
  }

  const run = async (action: () => Promise<string | null>, onSuccess?: () => void) => {
    setBusy(true)
    const failure = await action()
    setBusy(false)
    if (failure) setError(failure)
    else onSuccess?.()
  }

  const sendCode = () => {
    const again = codeSent
    clear()
    return run(
      () => requestEmailCode(email),
      () => {
        setCode('')
        setCodeSent(true)
        setResent(again)
      },
    )
  }

  const submitPassword = (e: FormEvent) => {
    e.preventDefault()
    clear()
    void run(() => passwordSignIn(email, password))
  }

  const submitCode = (e: FormEvent) => {
    e.preventDefault()
    if (!codeSent) return void sendCode()
    clear()
    void run(() => verifyEmailCode(email, code))
  }

  const backFromProvider = () => {
    setPending(null)
    setMessage(null)
  }
  const otherEmail = () => {
    clear()
    setCodeSent(false)
  }
  const setDigits = (text: string) => setCode(text.replace(/\D/g, ''))

  const state = { mode, email, password, code, codeSent, busy, shown: error ?? shared, resent, pending }
  return { ...state, setEmail, setPassword, setCode: setDigits, switchTo, provider, backFromProvider, sendCode, otherEmail, submitPassword, submitCode }
}
