import { useState, type FormEvent } from 'react'
import { Button, ErrorText, TabButton, TextField } from '../../../components'
import { openUrl } from '../../../platform'
import { WEB_ORIGIN } from '../../../lib/settings'
import { passwordSignIn, PROVIDER_NAMES, requestEmailCode, startProviderSignIn, verifyEmailCode, type Provider } from '../api/signIn'
import { AuthMessageStore, setMessage } from '../stores/authMessage'
import { AuthLayout } from './AuthLayout'
import { LegalLinks } from './LegalLinks'

const open = (path: string) => () => void openUrl(WEB_ORIGIN + path).catch(() => {})

function ProviderMark({ provider }: { provider: Provider }) {
  return (
    <span aria-hidden="true" className="grid size-5 place-items-center rounded-full bg-text text-[11px] font-bold text-ink">
      {provider === 'google' ? 'G' : 'GH'}
    </span>
  )
}

export function ProviderWaitScreen({ provider, onRetry, onBack }: { provider: Provider; onRetry: () => void; onBack: () => void }) {
  const message = AuthMessageStore((s) => s.message)
  return (
    <AuthLayout>
      <div className="flex flex-col items-center gap-3 text-center">
        <span className="text-4xl" aria-hidden="true">
          🌐
        </span>
        <p className="text-text">Continue signing in with {PROVIDER_NAMES[provider]} in your browser.</p>
        <p className="text-sm text-text-soft">You will be signed in here automatically once you finish.</p>
      </div>
      {message && (
        <>
          <ErrorText>{message}</ErrorText>
          <Button className="w-full" onClick={onRetry}>
            Try again
          </Button>
        </>
      )}
      <Button variant="ghost" onClick={onBack} className="self-center">
        ← Back
      </Button>
    </AuthLayout>
  )
}

export function SignInScreen() {
  const shared = AuthMessageStore((s) => s.message)
  const [mode, setMode] = useState<'password' | 'code'>('password')
  const [email, setEmail] = useState('')
  const [password, setPassword] = useState('')
  const [code, setCode] = useState('')
  const [codeSent, setCodeSent] = useState(false)
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState<string | null>(null)
  const [pending, setPending] = useState<Provider | null>(null)
  // "Send a new code" answered: the screen says so, until the next action.
  const [resent, setResent] = useState(false)

  const clear = () => {
    setError(null)
    setMessage(null)
    setResent(false)
  }

  // An error belongs to the form it came from: the other tab starts without it.
  const switchTo = (next: 'password' | 'code') => {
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

  if (pending) {
    return (
      <ProviderWaitScreen
        provider={pending}
        onRetry={() => void provider(pending)}
        onBack={() => {
          setPending(null)
          setMessage(null)
        }}
      />
    )
  }

  const shown = error ?? shared
  return (
    <AuthLayout>
      <p className="text-text">Sign in with your Tanvo account.</p>
      <div className="flex flex-col gap-2">
        {(['google', 'github'] as const).map((p) => (
          <Button key={p} type="button" className="w-full" onClick={() => void provider(p)}>
            <ProviderMark provider={p} />
            Continue with {PROVIDER_NAMES[p]}
          </Button>
        ))}
      </div>
      <div className="flex items-center gap-3 text-xs text-muted">
        <span className="h-px flex-1 bg-border" />
        or
        <span className="h-px flex-1 bg-border" />
      </div>
      <div className="flex gap-4" role="group" aria-label="Sign-in method">
        <TabButton active={mode === 'password'} onClick={() => switchTo('password')}>
          Password
        </TabButton>
        <TabButton active={mode === 'code'} onClick={() => switchTo('code')}>
          Email code
        </TabButton>
      </div>
      {mode === 'password' ? (
        <form onSubmit={submitPassword} className="flex flex-col gap-4">
          <TextField label="Email" type="email" required autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          <div className="flex flex-col gap-1">
            <TextField label="Password" type="password" required autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
            <button type="button" onClick={open('/auth/reset-password')} className="self-end text-xs text-primary underline">
              Forgot password?
            </button>
          </div>
          {shown && <ErrorText>{shown}</ErrorText>}
          <Button type="submit" size="lg" className="w-full" loading={busy}>
            {busy ? 'Signing in…' : 'Sign in'}
          </Button>
        </form>
      ) : (
        <form onSubmit={submitCode} className="flex flex-col gap-4">
          {!codeSent ? (
            <>
              <div className="flex flex-col gap-1">
                <TextField label="Email" type="email" required autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
                <p className="text-xs text-text-soft">We'll email you a sign-in code - no password needed.</p>
              </div>
              {shown && <ErrorText>{shown}</ErrorText>}
              <Button type="submit" size="lg" className="w-full" loading={busy}>
                {busy ? 'Sending code…' : 'Send code'}
              </Button>
            </>
          ) : (
            <>
              <p className="text-sm text-text-soft">
                We sent a code to <strong className="text-text">{email}</strong>. Enter it below or click it in the email.
              </p>
              <TextField
                label="Sign-in code"
                inputMode="numeric"
                autoComplete="one-time-code"
                autoFocus
                required
                minLength={6}
                maxLength={10}
                pattern="[0-9]{6,10}"
                value={code}
                onChange={(e) => setCode(e.target.value.replace(/\D/g, ''))}
              />
              <div className="flex justify-between">
                <Button
                  type="button"
                  variant="ghost"
                  size="sm"
                  onClick={() => {
                    clear()
                    setCodeSent(false)
                  }}
                >
                  Use a different email
                </Button>
                <Button type="button" variant="ghost" size="sm" disabled={busy} onClick={() => void sendCode()}>
                  Send a new code
                </Button>
              </div>
              {resent && !shown && (
                <p role="status" className="text-sm text-ok">
                  We sent a new code to <strong>{email.trim()}</strong>.
                </p>
              )}
              {shown && <ErrorText>{shown}</ErrorText>}
              <Button type="submit" size="lg" className="w-full" loading={busy}>
                {busy ? 'Signing in…' : 'Sign in'}
              </Button>
            </>
          )}
        </form>
      )}
      <p className="text-center text-sm text-text-soft">
        No account yet?{' '}
        <button type="button" onClick={open('/auth/register')} className="text-primary underline">
          Sign up
        </button>
      </p>
      <LegalLinks className="flex flex-wrap justify-center gap-x-3 gap-y-1" />
    </AuthLayout>
  )
}
