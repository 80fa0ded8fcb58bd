// Console errors and warnings, uncaught errors, unhandled rejections and the launcher's own error records go to
// the launcher's log and, unless the user switched reports off, to the maker's client-log endpoint.
import { LogLevel, onBackendLog, writeLog } from '../../../platform'
import { WEB_ORIGIN } from '../../../lib/settings'
import { openSettings, reportsSetting } from '../../../lib/settingsFile'

export const CLIENT_LOG_PATH = '/api/client-log'
/** Browsers refuse a keep-alive request whose body is larger than this. */
export const KEEPALIVE_BODY_LIMIT = 64 * 1024

let reportsEnabled = true
let initialised = false

export function setReportsEnabled(value: boolean): void {
  reportsEnabled = value
}

// Secrets that may appear in an error text (a failed request's URL, a logged object): the value is replaced, the
// key stays so the message still says what was there.
const SECRET_KEYS =
  'access_token|accessToken|refresh_token|refreshToken|provider_token|provider_refresh_token|device_token|deviceToken|code_verifier|codeVerifier|token_hash|tokenHash|authToken|authCode|auth_code|password'
const SECRET_PATTERNS: Array<[RegExp, string]> = [
  [new RegExp(`("?(?:${SECRET_KEYS})"?\\s*[:=]\\s*"?)[^"&\\s,;}]+`, 'g'), '$1[redacted]'],
  [/([?&#](?:code|token)=)[^&#\s"]+/g, '$1[redacted]'],
  [/(Bearer\s+)[\w.~+/=-]+/gi, '$1[redacted]'],
  [/(X-Tanvo-Device"?\s*[:=]\s*"?)[^"\s,;}]+/gi, '$1[redacted]'],
  [/eyJ[\w-]{4,}\.[\w-]{4,}\.[\w-]*/g, '[redacted]'],
]

/** The text with tokens, codes and verifiers replaced by "[redacted]". */
export function redactSecrets(text: string): string {
  let out = text
  for (const [pattern, replacement] of SECRET_PATTERNS) out = out.replace(pattern, replacement)
  return out
}

function errorText(e: Error): string {
  return `${e.name}: ${e.message}\n${e.stack ?? ''}`
}

/** The text of a console call's arguments, joined with one blank. */
export function formatLogArgs(values: readonly unknown[]): string {
  return values
    .map((v) => {
      if (v instanceof Error) return errorText(v)
      if (typeof v === 'object') {
        try {
          return JSON.stringify(v)
        } catch {
          return String(v)
        }
      }
      return String(v)
    })
    .join(' ')
}

const utf8 = new TextEncoder()

function entryBody(level: string, message: string): string {
  return JSON.stringify({ source: 'launcher', level, message })
}

/** The request body, with the message cut so the encoded body stays under the keep-alive limit. */
export function clientLogBody(level: 'error' | 'warn', message: string): string {
  const whole = entryBody(level, message)
  if (utf8.encode(whole).length < KEEPALIVE_BODY_LIMIT) return whole
  const chars = Array.from(message)
  let lo = 0
  let hi = chars.length
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2)
    if (utf8.encode(entryBody(level, chars.slice(0, mid).join(''))).length < KEEPALIVE_BODY_LIMIT) lo = mid
    else hi = mid - 1
  }
  return entryBody(level, chars.slice(0, lo).join(''))
}

/** Sends one entry when reports are on; never throws and never waits for the answer. */
export function sendClientLog(level: 'error' | 'warn', message: string): void {
  if (!reportsEnabled) return
  const url = WEB_ORIGIN + CLIENT_LOG_PATH
  const init: RequestInit = {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: clientLogBody(level, redactSecrets(message)),
    credentials: 'omit',
  }
  try {
    // Keep-alive lets the entry leave while the page goes away; when the browser refuses it (its in-flight
    // budget is used up), send it once as an ordinary request instead of losing it.
    fetch(url, { ...init, keepalive: true }).catch(() => {
      try {
        fetch(url, init).catch(() => {})
      } catch {
        // nothing to report a report failure to
      }
    })
  } catch {
    // fetch itself missing or refusing at once: the entry is dropped
  }
}

function record(level: typeof LogLevel.Error | typeof LogLevel.Warn, message: string): void {
  const text = redactSecrets(message)
  writeLog(level, text).catch(() => {})
  sendClientLog(level === LogLevel.Error ? 'error' : 'warn', text)
}

/** Writes an error to the launcher's log and reports it, as a console error would once the log is set up. */
export function reportClientError(message: string): void {
  record(LogLevel.Error, message)
}

/** Sets up logging and reporting; runs once per page. */
export async function initClientLog(): Promise<void> {
  if (initialised) return
  initialised = true
  try {
    const store = await openSettings()
    reportsEnabled = reportsSetting(await store.get('sendErrorReports'))
  } catch {
    // reports stay on
  }
  try {
    await onBackendLog(({ level, message }) => sendClientLog(level === LogLevel.Error ? 'error' : 'warn', redactSecrets(message)))
  } catch {
    // no backend records then
  }
  const previousError = console.error.bind(console)
  const previousWarn = console.warn.bind(console)
  console.error = (...args: unknown[]) => {
    previousError(...args)
    record(LogLevel.Error, formatLogArgs(args))
  }
  console.warn = (...args: unknown[]) => {
    previousWarn(...args)
    record(LogLevel.Warn, formatLogArgs(args))
  }
  window.addEventListener('error', (e: ErrorEvent) => {
    record(LogLevel.Error, `Uncaught: ${e.message} @ ${e.filename}:${e.lineno}:${e.colno}`)
  })
  window.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    const reason: unknown = e.reason
    const text = reason instanceof Error ? errorText(reason) : String(reason)
    record(LogLevel.Error, `Unhandled Promise Rejection: ${text}`)
  })
  writeLog(LogLevel.Info, 'Logger initialized').catch(() => {})
}

/** For tests: forget the set-up so the next initClientLog runs again. */
export function resetClientLogForTests(): void {
  initialised = false
  reportsEnabled = true
}
