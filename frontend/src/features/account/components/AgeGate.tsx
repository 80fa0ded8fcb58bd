import { useEffect, type ReactNode } from 'react'
import { WindowChrome } from '../../../components'
import { signOut } from '../api/watchSession'
import { AgeSignalStore, ageGateState } from '../stores/ageSignal'
import { LoadingScreen } from './AuthLayout'

export function UnderThirteenScreen() {
  return (
    <div className="grid h-full place-items-center px-6">
      <div className="flex max-w-md flex-col gap-3 text-center">
        <h1 className="text-xl font-semibold text-text">Tanvo is for people aged 13 and older</h1>
        <p className="text-text-soft">
          Windows reports that the person using this computer account is under 13. Tanvo does not offer accounts to children under 13, so you cannot sign in or buy tools in
          the launcher here.
        </p>
      </div>
    </div>
  )
}

/** The outermost start gate: opens once the age bracket is known and not under 13. */
export function AgeGate({ signedIn, children }: { signedIn: boolean; children: ReactNode }) {
  const state = ageGateState(AgeSignalStore((s) => s.bracket))
  useEffect(() => {
    void AgeSignalStore.getState().load()
  }, [])
  useEffect(() => {
    if (state === 'blocked' && signedIn) void signOut()
  }, [state, signedIn])

  if (state === 'open') return <>{children}</>
  return (
    <>
      <WindowChrome />
      {state === 'loading' ? <LoadingScreen /> : <UnderThirteenScreen />}
    </>
  )
}
