export const LOGO_SRC = '/brand/tanvo-logo-dunkel.svg'

export function Logo({ className = 'h-10 w-auto' }: { className?: string }) {
  return <img src={LOGO_SRC} alt="Tanvo" draggable={false} className={className} />
}
