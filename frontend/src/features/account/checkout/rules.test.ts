import { describe, expect, it } from 'vitest'
import { canCheckout, INITIAL_CHECKOUT, isFreeOrder, noUpdatesConsentText, noUpdateTitles, orderBody, type CheckoutState } from './rules'

const item = (title: string, no_update_commitment = false) => ({ title, no_update_commitment })
const ticked: CheckoutState = { ...INITIAL_CHECKOUT, termsAccepted: true, immediatePerformance: true, withdrawalAcknowledged: true }
const za = { heading: 'South Africa', points: ['p'], accept: 'I accept' }

describe('the no-update consent', () => {
  const cases: Array<[string, ReturnType<typeof item>[], boolean, string[], boolean, boolean]> = [
    // name, items, consent ticked, titles named, may order, acknowledged in the body
    ['no such item: no box, field false', [item('A'), item('B')], false, [], true, false],
    ['no such item, a stale tick still sends false', [item('A')], true, [], true, false],
    ['one of two items: only its title, not ticked', [item('A'), item('Free B', true)], false, ['Free B'], false, false],
    ['one of two items, ticked', [item('A'), item('Free B', true)], true, ['Free B'], true, true],
    ['two such items named in cart order', [item('Z', true), item('A'), item('M', true)], true, ['Z', 'M'], true, true],
  ]
  it.each(cases)('%s', (_name, items, consent, titles, may, acknowledged) => {
    const state = { ...ticked, noUpdatesConsent: consent }
    expect(noUpdateTitles(items)).toEqual(titles)
    expect(canCheckout({ ...state, items })).toBe(may)
    expect(orderBody(state, items).noUpdateCommitmentAcknowledged).toBe(acknowledged)
  })

  it('names the titles in its sentence', () =>
    expect(noUpdatesConsentText(['Z', 'M'])).toBe(
      'I agree that the free tools named here are provided without updates, including security updates. This applies to: Z, M.',
    ))
})

describe('canCheckout', () => {
  const items = [item('A')]
  const cases: Array<[string, Partial<CheckoutState>, boolean]> = [
    ['all boxes ticked', {}, true],
    ['terms not accepted', { termsAccepted: false }, false],
    ['immediate performance not requested', { immediatePerformance: false }, false],
    ['withdrawal lapse not acknowledged', { withdrawalAcknowledged: false }, false],
    ['busy', { busy: true }, false],
    ['South-African notice shown, not accepted', { zaNotice: za }, false],
    ['South-African notice shown and accepted', { zaNotice: za, zaAccepted: true }, true],
    ['language consent shown, not given', { languageConsent: { text: 'English ok' } }, false],
    ['language consent shown and given', { languageConsent: { text: 'English ok' }, languageAccepted: true }, true],
    ['an acceptance without a shown notice changes nothing', { zaAccepted: true, languageAccepted: true }, true],
  ]
  it.each(cases)('%s', (_name, patch, may) => expect(canCheckout({ ...ticked, ...patch, items })).toBe(may))
  it('an empty cart cannot order', () => expect(canCheckout({ ...ticked, items: [] })).toBe(false))
  it('nothing ticked at first', () => expect(canCheckout({ ...INITIAL_CHECKOUT, items })).toBe(false))
})

describe('the order body', () => {
  it('carries the fixed flags and each notice flag only when the notice was shown and accepted', () => {
    const items = [item('A')]
    expect(orderBody(ticked, items)).toEqual({
      withdrawalWaived: true,
      agbAccepted: true,
      noUpdateCommitmentAcknowledged: false,
      zaNoticeAccepted: false,
      languageConsentAccepted: false,
      client: 'launcher',
    })
    expect(orderBody({ ...ticked, zaNotice: za, zaAccepted: true }, items).zaNoticeAccepted).toBe(true)
    expect(orderBody({ ...ticked, zaNotice: za, zaAccepted: false }, items).zaNoticeAccepted).toBe(false)
    expect(orderBody({ ...ticked, languageConsent: { text: 't' }, languageAccepted: true }, items).languageConsentAccepted).toBe(true)
    expect(orderBody({ ...ticked, languageAccepted: true }, items).languageConsentAccepted).toBe(false)
  })
})

describe('isFreeOrder', () => {
  const cases: Array<[number, number, boolean]> = [
    [0, 1, true],
    [0, 0, false],
    [4.5, 2, false],
  ]
  it.each(cases)('total %s with %s items: %s', (total_eur, n, free) =>
    expect(isFreeOrder({ total_eur, items: Array.from({ length: n }) })).toBe(free))
})
