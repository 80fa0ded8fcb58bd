import { afterEach, describe, expect, it } from 'vitest'
import { addressLines } from '../../../lib/settings'
import { creatorMessagesUrl, formatLegalDate, legalParties, responsibleLabel, securityUpdateText, SELLER } from './legal'

const originalTz = process.env.TZ
afterEach(() => {
  process.env.TZ = originalTz
})

// The machine's own zone must not move a legal date: both sides of the date line, and UTC.
describe.each(['Pacific/Honolulu', 'Pacific/Kiritimati', 'UTC'])('under TZ=%s', (tz) => {
  const cases: Array<[string, string]> = [
    ['2027-12-11', '11 December 2027'],
    ['2027-12-11T00:00:00Z', '11 December 2027'],
    // 23:30 UTC is already the next day in Berlin (winter, UTC+1)
    ['2027-12-10T23:30:00Z', '11 December 2027'],
    // 22:30 UTC in summer is 00:30 in Berlin (UTC+2)
    ['2027-06-30T22:30:00Z', '1 July 2027'],
    ['2028-12-31T00:00:00.000Z', '31 December 2028'],
  ]
  it.each(cases)('formatLegalDate(%s) is %s', (date, text) => {
    process.env.TZ = tz
    expect(formatLegalDate(date)).toBe(text)
  })

  it('securityUpdateText compares with the UTC date, a date of today still reads "until"', () => {
    process.env.TZ = tz
    // 23:30 UTC on 31 December: in Kiritimati it is already 1 January, in Honolulu mid-day on the 31st.
    const now = new Date('2026-12-31T23:30:00Z')
    expect(securityUpdateText('2026-12-31T00:00:00Z', now)).toBe('Security updates until 31 December 2026, as stated by the manufacturer.')
    expect(securityUpdateText('2026-12-31', now)).toBe('Security updates until 31 December 2026, as stated by the manufacturer.')
    expect(securityUpdateText('2026-12-30T00:00:00Z', now)).toBe('Security updates ended on 30 December 2026, as stated by the manufacturer.')
  })
})

describe('securityUpdateText without a date', () => {
  const cases: Array<[string | null | undefined, boolean, string]> = [
    [null, true, 'This free tool comes without a commitment to security updates.'],
    [undefined, true, 'This free tool comes without a commitment to security updates.'],
    ['', true, 'This free tool comes without a commitment to security updates.'],
    ['soon', true, 'This free tool comes without a commitment to security updates.'],
    ['2031-13-45', false, 'The manufacturer has not stated how long security updates are provided.'],
    [null, false, 'The manufacturer has not stated how long security updates are provided.'],
  ]
  it.each(cases)('%s, free %s', (until, free, text) => expect(securityUpdateText(until, new Date('2026-12-31T12:00:00Z'), free)).toBe(text))
  it('free defaults to no', () => expect(securityUpdateText(null)).toBe('The manufacturer has not stated how long security updates are provided.'))
  it('a date wins over the free flag', () =>
    expect(securityUpdateText('2030-01-01', new Date('2026-12-31T12:00:00Z'), true)).toBe('Security updates until 1 January 2030, as stated by the manufacturer.'))
})

describe('responsibleLabel', () => {
  const cases: Array<[string, string]> = [
    ['2027-12-10T23:59:59.999Z', 'Responsible person in the EU'],
    ['2027-12-11T00:00:00.000Z', 'Importer and responsible person in the EU'],
    ['2028-01-01T00:00:00.000Z', 'Importer and responsible person in the EU'],
  ]
  it.each(cases)('%s', (at, label) => expect(responsibleLabel(new Date(at))).toBe(label))
})

describe('legalParties', () => {
  const cases: Array<[string, Parameters<typeof legalParties>[0], ReturnType<typeof legalParties>]> = [
    ['no maker record', null, { seller: SELLER, manufacturer: null, responsibleInEu: null }],
    ['outside the EU but no name', { manufacturer_outside_eu: true }, { seller: SELLER, manufacturer: null, responsibleInEu: null }],
    [
      'a name inside the EU',
      { manufacturer_name: 'Mira', manufacturer_website: 'https://mira.example', manufacturer_outside_eu: false },
      { seller: SELLER, manufacturer: { name: 'Mira', website: 'https://mira.example' }, responsibleInEu: null },
    ],
    [
      'a name outside the EU, no website',
      { manufacturer_name: 'Kofi', manufacturer_website: null, manufacturer_outside_eu: true },
      { seller: SELLER, manufacturer: { name: 'Kofi', website: null }, responsibleInEu: SELLER },
    ],
  ]
  it.each(cases)('%s', (_name, maker, parties) => expect(legalParties(maker)).toEqual(parties))
})

it('creatorMessagesUrl encodes the tool id as a component', () =>
  expect(creatorMessagesUrl('https://tanvo.app', 'a&b=c d')).toBe('https://tanvo.app/dashboard/messages?tool=a%26b%3Dc%20d'))

describe('the seller\'s address lines', () => {
  it('the build setting joins them with "|", so a line may hold a comma', () => {
    expect(SELLER.lines).toEqual(['Friedrichstraße 68', '10117 Berlin', 'Germany'])
    expect(addressLines('Unit 4, Building B|1 Main Street|Springfield, IL 62701|USA')).toEqual(['Unit 4, Building B', '1 Main Street', 'Springfield, IL 62701', 'USA'])
    expect(addressLines(' a | | b ')).toEqual(['a', 'b'])
  })
})
