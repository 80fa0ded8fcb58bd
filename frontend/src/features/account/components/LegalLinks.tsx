import { openUrl } from '../../../platform'
import { WEB_ORIGIN } from '../../../lib/settings'

export const LEGAL_LINKS: ReadonlyArray<{ path: string; label: string }> = [
  { path: '/imprint', label: 'Legal Notice' },
  { path: '/terms', label: 'Buyer Terms' },
  { path: '/withdrawal', label: 'Withdrawal' },
  { path: '/privacy', label: 'Privacy' },
  { path: '/specified-commercial-transactions', label: 'Japan: SCT Notation' },
  { path: '/south-africa-ecta', label: 'South Africa: ECTA Information' },
  { path: '/online-safety', label: 'Online Safety (AU)' },
]

export function LegalLinks({ className }: { className?: string }) {
  return (
    <nav aria-label="Legal" className={className ?? 'flex flex-wrap gap-x-3 gap-y-1'}>
      {LEGAL_LINKS.map((l) => (
        <button key={l.path} type="button" onClick={() => void openUrl(WEB_ORIGIN + l.path).catch(() => {})} className="text-xs text-text-soft underline hover:text-text">
          {l.label}
        </button>
      ))}
    </nav>
  )
}
