import { platformName } from '../platforms'

// Our own single-path drawings on a 24 × 24 grid.
export const PLATFORM_ICONS: Readonly<Record<string, string>> = {
  // Four squares of 11.377 units with a gap of 1.246.
  windows: 'M0 0h11.377v11.377H0zM12.623 0H24v11.377H12.623zM0 12.623h11.377V24H0zM12.623 12.623H24V24H12.623z',
  macos:
    'M12 7.2c-1.5-1-3-1.2-4.3-.8C5.3 7.1 4 9.5 4.3 12.4c.3 3.3 2.4 7.8 4.6 7.8 1.1 0 1.8-.6 3.1-.6s2 .6 3.1.6c2.2 0 4.3-4.5 4.6-7.8.3-2.9-1-5.3-3.4-6-1.3-.4-2.8-.2-4.3.8zM12.1 6.3c.1-1.9 1.3-3.5 3.3-3.9-.1 1.9-1.3 3.5-3.3 3.9z',
  linux:
    'M12 1.5c-2.2 0-3.6 1.9-3.6 4.3 0 1.4.3 2.3-.6 3.6C6.3 11.5 5 13.8 5 16.3c0 .8.1 1.5.4 2.1l-1.8 1.4c-.4.4-.1 1.2.5 1.2h4c.8.6 2.1 1 3.9 1s3.1-.4 3.9-1h4c.6 0 .9-.8.5-1.2l-1.8-1.4c.3-.6.4-1.3.4-2.1 0-2.5-1.3-4.8-2.8-6.9-.9-1.3-.6-2.2-.6-3.6 0-2.4-1.4-4.3-3.6-4.3zM10.5 4.7a.8 1 0 1 0 0 2 .8 1 0 1 0 0-2zM13.5 4.7a.8 1 0 1 0 0 2 .8 1 0 1 0 0-2zM12 10.5c-2 0-3.3 2.6-3.3 5.5s1.3 4.3 3.3 4.3 3.3-1.4 3.3-4.3-1.3-5.5-3.3-5.5z',
}

/** One platform glyph in the current text colour; nothing for a platform without one. */
export function PlatformIcon({ os, size = 14 }: { os: string; size?: number }) {
  const d = PLATFORM_ICONS[os]
  if (!d) return null
  return (
    <svg aria-hidden="true" width={size} height={size} viewBox="0 0 24 24" fill="currentColor" fillRule="evenodd" className="shrink-0">
      <path d={d} />
    </svg>
  )
}

export function PlatformList({ platforms, iconsOnly = false }: { platforms: readonly string[]; iconsOnly?: boolean }) {
  const label = platforms.map(platformName).join(', ')
  if (iconsOnly) {
    return (
      <span role="img" aria-label={label} title={label} className="flex flex-wrap items-center gap-x-3 gap-y-1">
        {platforms.map((os) => (PLATFORM_ICONS[os] ? <PlatformIcon key={os} os={os} /> : <span key={os}>{platformName(os)}</span>))}
      </span>
    )
  }
  return (
    <ul aria-label={label} className="flex flex-wrap items-center gap-x-3 gap-y-1">
      {platforms.map((os) => (
        <li key={os} className="flex items-center gap-1">
          <PlatformIcon os={os} />
          {platformName(os)}
        </li>
      ))}
    </ul>
  )
}
