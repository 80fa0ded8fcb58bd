import { Button, ErrorText, TabButton, TextField } from '../../../components'
import { openUrl } from '../../../platform'
import { WEB_ORIGIN } from '../../../lib/settings'
import { PROVIDER_NAMES, type Provider } from '../api/signIn'
import { AuthMessageStore } from '../stores/authMessage'
import { AuthLayout } from './AuthLayout'
import { LegalLinks } from './LegalLinks'
import { useSignIn, type SignIn } from './useSignIn'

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

function ProviderButtons({ signIn }: { signIn: SignIn }) {
  return (
    <div className="flex flex-col gap-2">
      {(['google', 'github'] as const).map((p) => (
        <Button key={p} type="button" className="w-full" onClick={() => void signIn.provider(p)}>
          <ProviderMark provider={p} />
          Continue with {PROVIDER_NAMES[p]}
        </Button>
      ))}
    </div>
  )
}

function EmailField({ signIn }: { signIn: SignIn }) {
  return <TextField label="Email" type="email" required autoComplete="email" value={signIn.email} onChange={(e) => signIn.setEmail(e.target.value)} />
}

function PasswordForm({ signIn }: { signIn: SignIn }) {
  const { busy, shown } = signIn
  return (
    <form onSubmit={signIn.submitPassword} className="flex flex-col gap-4">
      <EmailField signIn={signIn} />
      <div className="flex flex-col gap-1">
        <TextField label="Password" type="password" required autoComplete="current-password" value={signIn.password} onChange={(e) => signIn.setPassword(e.target.value)} />
        <button type="button" onClick={open('/auth/reset-password')} className="self-end text-xs text-primary underline">
          Forgot password?
        </button>
      </div>
      {shown && <ErrorText>{shown}</ErrorText>}
      <Button type="submit" size="lg" className="w-full" loading={busy}>
        {busy ? 'Signing in…' : 'Sign in'}
      </Button>
    </form>
  )
}

/** The code form's second step: the code that was sent, another email or a new code. */
function CodeStep({ signIn }: { signIn: SignIn }) {
  const { busy, shown, email } = signIn
  return (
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
        value={signIn.code}
        onChange={(e) => signIn.setCode(e.target.value)}
      />
      <div className="flex justify-between">
        <Button type="button" variant="ghost" size="sm" onClick={signIn.otherEmail}>
          Use a different email
        </Button>
        <Button type="button" variant="ghost" size="sm" disabled={busy} onClick={() => void signIn.sendCode()}>
          Send a new code
        </Button>
      </div>
      {signIn.resent && !shown && (
        <p role="status" className="text-sm text-ok">
          We sent a new code to <strong>{email.trim()}</strong>.
        </p>
      )}
      {shown && <ErrorText>{shown}</ErrorText>}
      <Button type="submit" size="lg" className="w-full" loading={busy}>
        {busy ? 'Signing in…' : 'Sign in'}
      </Button>
    </>
  )
}

function EmailCodeForm({ signIn }: { signIn: SignIn }) {
  const { busy, shown } = signIn
  return (
    <form onSubmit={signIn.submitCode} className="flex flex-col gap-4">
      {!signIn.codeSent ? (
        <>
          <div className="flex flex-col gap-1">
            <EmailField signIn={signIn} />
            <p className="text-xs text-text-soft">We'll email you a sign-in code - no password needed.</p>
          </div>
          {shown && <ErrorText>{shown}</ErrorText>}
          <Button type="submit" size="lg" className="w-full" loading={busy}>
            {busy ? 'Sending code…' : 'Send code'}
          </Button>
        </>
      ) : (
        <CodeStep signIn={signIn} />
      )}
    </form>
  )
}

export function SignInScreen() {
  const signIn = useSignIn()
  const { mode, pending } = signIn

  if (pending) return <ProviderWaitScreen provider={pending} onRetry={() => void signIn.provider(pending)} onBack={signIn.backFromProvider} />

  return (
    <AuthLayout>
      <p className="text-text">Sign in with your Tanvo account.</p>
      <ProviderButtons signIn={signIn} />
      <div className="flex items-center gap-3 text-xs text-muted">
        <span className="h-px flex-1 bg-border" />
        or
        <span className="h-px flex-1 bg-border" />
      </div>
      <div className="flex gap-4" role="group" aria-label="Sign-in method">
        <TabButton active={mode === 'password'} onClick={() => signIn.switchTo('password')}>
          Password
        </TabButton>
        <TabButton active={mode === 'code'} onClick={() => signIn.switchTo('code')}>
          Email code
        </TabButton>
      </div>
      {mode === 'password' ? <PasswordForm signIn={signIn} /> : <EmailCodeForm signIn={signIn} />}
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
