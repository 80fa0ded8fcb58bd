import { Logo } from '../components'

/** The component mounted into #root. Until the start gates and the shell stand, it shows the brand. */
export function Root() {
  return (
    <main className="grid h-full place-items-center">
      <Logo />
    </main>
  )
}
