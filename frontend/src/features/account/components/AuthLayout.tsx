import type { ReactNode } from 'react'
import { Logo } from '../../../components'

/** The sign-in frame: a full-window scrolling area with a narrow centred column. */
export function AuthLayout({ children }: { children: ReactNode }) {
  return (
    <div className="tanvo-scroll h-full overflow-y-auto">
      <div className="mx-auto flex w-full max-w-[24rem] flex-col gap-5 px-4 pt-16 pb-10">
        <div className="flex items-center justify-between">
          <Logo className="h-12 w-auto" />
          <span className="text-sm text-text-soft">Launcher</span>
        </div>
        {children}
      </div>
    </div>
  )
}

/** The centred "Loading…" of the gates. */
export function LoadingScreen() {
  return <div className="grid h-full place-items-center text-text-soft">Loading…</div>
}
