import { useEffect, useState, type FormEvent, type MouseEvent, type ReactNode } from 'react'
import { Button, ErrorText, SettingsBlock, SettingsSwitchRow, TextField, WindowChrome } from '../../../components'
import {
  cancelTotpEnrolment,
  confirmTotpEnrolment,
  disableTwoFactor,
  startTotpEnrolment,
  twoFactorStatus,
  useSecondFactorGate,
  verifySecondFactor,
  type Enrolment,
  type GateSession,
  type TwoFactorStatus,
} from '../api/twoFactor'
import { signOut } from '../api/watchSession'
import { AuthLayout, LoadingScreen } from './AuthLayout'

const digits = (text: string) => text.replace(/\D/g, '').slice(0, 6)
const codeInput = 'text-center font-mono tracking-[0.5em]'

export function TwoFactorPrompt({ onSuccess }: { onSuccess: () => void }) {
  const [code, setCode] = useState('')
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState<string | undefined>()
  const submit = async (e: FormEvent) => {
    e.preventDefault()
    setBusy(true)
    setError(undefined)
    const failure = await verifySecondFactor(code)
    setBusy(false)
    if (failure) setError(failure)
    else onSuccess()
  }
  return (
    <AuthLayout>
      <h1 className="text-lg font-semibold text-text">Two-factor authentication</h1>
      <p className="text-sm text-text-soft">Enter the 6-digit code from your authenticator app.</p>
      <form onSubmit={(e) => void submit(e)} className="flex flex-col gap-4">
        <TextField
          label="Authentication code"
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder="000000"
          autoFocus
          required
          maxLength={6}
          value={code}
          error={error}
          onChange={(e) => setCode(digits(e.target.value))}
          className={codeInput}
        />
        <Button type="submit" size="lg" className="w-full" loading={busy} disabled={code.length !== 6}>
          Verify
        </Button>
      </form>
      <Button variant="ghost" className="self-center" onClick={() => void signOut()}>
        Sign out and use a different account
      </Button>
    </AuthLayout>
  )
}

/** Between sign-in and the application: asks for the code when the account has a factor this session lacks. */
export function TwoFactorGate({ session, children }: { session: GateSession; children: ReactNode }) {
  const { state, passed } = useSecondFactorGate(session)
  if (state === 'ok') return <>{children}</>
  return (
    <>
      <WindowChrome />
      {state === 'checking' ? <LoadingScreen /> : <TwoFactorPrompt onSuccess={passed} />}
    </>
  )
}

export interface TwoFactorSettingState {
  /** null while the account's factors are read. */
  status: TwoFactorStatus | null
  busy: boolean
  error: string | null
  /** The factor being set up, until its first code confirms it or the set-up is cancelled. */
  enrolment: Enrolment | null
  code: string
  setCode(text: string): void
  toggle(on: boolean): Promise<void>
  activate(): Promise<void>
  cancel(): Promise<void>
}

/** The setting's state: the account's factor, a set-up in progress and its code. */
export function useTwoFactorSetting(): TwoFactorSettingState {
  const [status, setStatus] = useState<TwoFactorStatus | null>(null)
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState<string | null>(null)
  const [enrolment, setEnrolment] = useState<Enrolment | null>(null)
  const [code, setCode] = useState('')

  useEffect(() => {
    let alive = true
    void twoFactorStatus().then((s) => alive && setStatus(s))
    return () => {
      alive = false
    }
  }, [])

  const toggle = async (on: boolean) => {
    setError(null)
    setBusy(true)
    if (on) {
      const started = await startTotpEnrolment()
      if (typeof started === 'string') setError(started || 'Could not start enrollment.')
      else {
        setEnrolment(started)
        setCode('')
      }
    } else if (status?.factorId) {
      const failure = await disableTwoFactor(status.factorId)
      if (failure) setError(failure)
      else setStatus({ enabled: false, factorId: null })
    }
    setBusy(false)
  }

  const activate = async () => {
    if (!enrolment) return
    setBusy(true)
    setError(null)
    const failure = await confirmTotpEnrolment(enrolment.factorId, code)
    setBusy(false)
    if (failure) return setError(failure)
    setStatus({ enabled: true, factorId: enrolment.factorId })
    setEnrolment(null)
    setCode('')
  }

  const cancel = async () => {
    if (!enrolment) return
    setBusy(true)
    await cancelTotpEnrolment(enrolment.factorId)
    setEnrolment(null)
    setCode('')
    setError(null)
    setBusy(false)
  }

  return { status, busy, error, enrolment, code, setCode: (text) => setCode(digits(text)), toggle, activate, cancel }
}

/** A click on the set-up key selects all of it, for copying. */
function selectAll(e: MouseEvent<HTMLElement>) {
  const range = document.createRange()
  range.selectNodeContents(e.currentTarget)
  const sel = window.getSelection()
  sel?.removeAllRanges()
  sel?.addRange(range)
}

function EnrolmentForm({ setting, enrolment }: { setting: TwoFactorSettingState; enrolment: Enrolment }) {
  const { busy, code, error } = setting
  return (
    <SettingsBlock>
      <div className="flex flex-col gap-3">
        <p className="text-sm text-text-soft">
          Scan this code with your authenticator app (e.g. Google Authenticator, 2FAS), then enter the 6-digit code to confirm.
        </p>
        <div className="self-center rounded-lg bg-white p-2">
          <img src={enrolment.qr} alt="QR code for TOTP" width={140} height={140} />
        </div>
        <details className="text-sm text-text-soft">
          <summary className="cursor-pointer">Can't scan? Enter the setup key manually</summary>
          <code className="mt-1 block font-mono break-all text-text select-all" onClick={selectAll}>
            {enrolment.secret}
          </code>
        </details>
        <TextField
          label="Code"
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder="000000"
          required
          compact
          maxLength={6}
          value={code}
          onChange={(e) => setting.setCode(e.target.value)}
          className={codeInput}
        />
        {error && <ErrorText>{error}</ErrorText>}
        <div className="flex items-center gap-4">
          <Button size="sm" loading={busy} disabled={code.length !== 6} onClick={() => void setting.activate()}>
            Activate 2FA
          </Button>
          <Button size="sm" variant="ghost" disabled={busy} onClick={() => void setting.cancel()}>
            Cancel
          </Button>
        </div>
      </div>
    </SettingsBlock>
  )
}

/** The second factor's switch and set-up form in the settings panel's "Security" section. */
export function TwoFactorSetting() {
  const setting = useTwoFactorSetting()
  const { status, busy, error, enrolment } = setting
  const enabled = status?.enabled ?? false
  return (
    <>
      <SettingsSwitchRow
        label="Two-factor authentication"
        description={enabled ? 'Your account is protected with 2FA.' : 'Require a code from your authenticator app at sign-in'}
        checked={enabled}
        disabled={status === null || busy}
        onChange={(on) => void setting.toggle(on)}
      />
      {enrolment ? (
        <EnrolmentForm setting={setting} enrolment={enrolment} />
      ) : (
        error && (
          <SettingsBlock>
            <ErrorText>{error}</ErrorText>
          </SettingsBlock>
        )
      )}
    </>
  )
}
