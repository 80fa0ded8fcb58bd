// Legal texts and links that several screens share: the seller, the parties on a product page, the statement on
// security updates and the launcher's own security-update period.
import { SECURITY_CONTACT, SELLER_ADDRESS_LINES, SELLER_EMAIL, SELLER_NAME, WEB_ORIGIN } from '../../../lib/settings'

export const WARRANTY_TEXT =
  'The statutory warranty for defects applies to every purchase. If the software has a defect, contact Tanvo as the seller.'
export const LICENSE_NOTICE_TEXT = 'Buying a tool gets you a license to use it, not ownership of the software.'
export const LAUNCHER_SECURITY_UPDATES_UNTIL = 'December 2031'
export { SECURITY_CONTACT }

export interface LegalParty {
  name: string
  lines: readonly string[]
  email: string
  website: string
}

export const SELLER: LegalParty = {
  name: SELLER_NAME,
  lines: SELLER_ADDRESS_LINES,
  email: SELLER_EMAIL,
  website: WEB_ORIGIN,
}

/** A tool maker's record as the catalogue gives it; any field may be missing. */
export interface MakerRecord {
  manufacturer_name?: string | null
  manufacturer_website?: string | null
  manufacturer_outside_eu?: boolean | null
}

export interface LegalParties {
  seller: LegalParty
  manufacturer: { name: string; website: string | null } | null
  responsibleInEu: LegalParty | null
}

/** Who sells, who makes and who answers for a tool in the EU; without a maker's name only the seller. */
export function legalParties(maker: MakerRecord | null | undefined): LegalParties {
  const name = maker?.manufacturer_name
  if (!name) return { seller: SELLER, manufacturer: null, responsibleInEu: null }
  return {
    seller: SELLER,
    manufacturer: { name, website: maker.manufacturer_website || null },
    responsibleInEu: maker.manufacturer_outside_eu ? SELLER : null,
  }
}

const IMPORTER_FROM_MS = Date.parse('2027-12-11T00:00:00Z')

export function responsibleLabel(now: Date = new Date()): string {
  return now.getTime() >= IMPORTER_FROM_MS ? 'Importer and responsible person in the EU' : 'Responsible person in the EU'
}

const LEGAL_DATE = new Intl.DateTimeFormat('en-GB', { timeZone: 'Europe/Berlin', day: 'numeric', month: 'long', year: 'numeric' })

/** "11 December 2027": the day as it is in Berlin, whatever the machine's own time zone. */
export function formatLegalDate(date: string | Date): string {
  return LEGAL_DATE.format(typeof date === 'string' ? new Date(date) : date)
}

/**
 * The statement on security updates. The stored date is compared as text with today's UTC calendar date, so a
 * date of today still reads "until".
 */
export function securityUpdateText(until: string | null | undefined, now: Date = new Date(), free = false): string {
  // A date that does not parse reads as no date: the statement stays, the page does not break.
  if (!until || typeof until !== 'string' || Number.isNaN(Date.parse(until))) {
    return free
      ? 'This free tool comes without a commitment to security updates.'
      : 'The manufacturer has not stated how long security updates are provided.'
  }
  const today = now.toISOString().slice(0, 10)
  if (until < today) return `Security updates ended on ${formatLegalDate(until)}, as stated by the manufacturer.`
  return `Security updates until ${formatLegalDate(until)}, as stated by the manufacturer.`
}

export function creatorMessagesUrl(origin: string, toolId: string): string {
  return `${origin}/dashboard/messages?tool=${encodeURIComponent(toolId)}`
}
