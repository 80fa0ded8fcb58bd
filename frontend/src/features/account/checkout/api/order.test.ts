// Answers of the order request and what each one turns into.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { INITIAL_CHECKOUT, orderBody } from '../rules'
import { isHttpsUrl, placeOrder, type OrderOutcome } from './order'

const token = vi.hoisted(() => ({ fail: false }))
vi.mock('../../client/backendClient', async () => {
  const { SessionExpiredError } = await import('../../client/session')
  return {
    getAccessToken: async () => {
      if (token.fail) throw new SessionExpiredError()
      return 'access-1'
    },
  }
})

const za = { heading: 'Information for buyers in South Africa', points: ['One', 'Two'], accept: 'I have read this' }
let reply: { status: number; body: unknown }
let sent: Array<{ url: string; init: RequestInit }>
beforeEach(() => {
  token.fail = false
  sent = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      sent.push({ url, init })
      return new Response(typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body), { status: reply.status })
    }),
  )
})
afterEach(() => vi.unstubAllGlobals())

const body = orderBody(INITIAL_CHECKOUT, [])

describe('outcomes', () => {
  const cases: Array<[string, boolean, number, unknown, OrderOutcome]> = [
    ['a notice with a refusal status is an outcome', false, 409, { code: 'ZA_NOTICE_REQUIRED', notice: za }, { kind: 'za-notice', notice: za }],
    ['a notice code beats a 2xx status too', false, 200, { code: 'ZA_NOTICE_REQUIRED', notice: za, url: 'https://x.test' }, { kind: 'za-notice', notice: za }],
    ['the language consent', false, 409, { code: 'LANGUAGE_CONSENT_REQUIRED', consent: { text: 'Terms in English are fine' } }, { kind: 'language-consent', consent: { text: 'Terms in English are fine' } }],
    ['a claim', true, 200, {}, { kind: 'claimed' }],
    ['a checkout address', false, 200, { url: 'https://checkout.tanvo.test/pay/cs_1?x=1' }, { kind: 'checkout', url: 'https://checkout.tanvo.test/pay/cs_1?x=1' }],
  ]
  it.each(cases)('%s', async (_n, free, status, answer, outcome) => {
    reply = { status, body: answer }
    await expect(placeOrder(free, body)).resolves.toEqual(outcome)
  })
})

describe('failures', () => {
  const cases: Array<[string, boolean, number, unknown, string | RegExp]> = [
    ['a refusal with a text', false, 403, { error: 'Sales are paused' }, 'Sales are paused'],
    ['a refusal without a text', true, 500, {}, 'Checkout failed (500)'],
    ['a notice code without its notice is a refusal', false, 409, { code: 'ZA_NOTICE_REQUIRED' }, 'Checkout failed (409)'],
    ['a notice whose points are no list is a refusal', false, 409, { code: 'ZA_NOTICE_REQUIRED', notice: { ...za, points: 'read this' } }, 'Checkout failed (409)'],
    ['a notice without its box label is a refusal', false, 409, { code: 'ZA_NOTICE_REQUIRED', notice: { heading: 'h', points: [] } }, 'Checkout failed (409)'],
    ['a consent whose text is no text is a refusal', false, 409, { code: 'LANGUAGE_CONSENT_REQUIRED', consent: { text: 5 } }, 'Checkout failed (409)'],
    ['an answer of JSON null', false, 500, null, 'Checkout failed (500)'],
    ['a checkout answer without url', false, 200, {}, 'Stripe URL missing in response'],
    ['a file: address', false, 200, { url: 'file:///etc/passwd' }, 'Stripe URL in response is not https'],
    ['an http: address', false, 200, { url: 'http://checkout.tanvo.test/pay' }, 'Stripe URL in response is not https'],
    ['a javascript: address', false, 200, { url: 'javascript:alert(1)' }, 'Stripe URL in response is not https'],
    // A proxy's error page is judged by its status, never by a parse message.
    ['a 502 page that is not JSON', false, 502, '<html><body>Bad gateway</body></html>', 'Checkout failed (502)'],
    ['a 2xx checkout answer that is not JSON', false, 200, '<html>', 'Stripe URL missing in response'],
  ]
  it.each(cases)('%s', async (_n, free, status, answer, text) => {
    reply = { status, body: answer }
    await expect(placeOrder(free, body)).rejects.toThrow(text)
  })

  it('an expired session sends nothing', async () => {
    token.fail = true
    await expect(placeOrder(false, body)).rejects.toThrow('Session expired. Please sign in again.')
    expect(sent).toEqual([])
  })
})

it('a free order goes to claim, a paid one to checkout, with the bearer and the JSON body', async () => {
  reply = { status: 200, body: { url: 'https://pay.test' } }
  await placeOrder(true, body)
  await placeOrder(false, body)
  expect(sent.map((s) => [s.init.method, s.url])).toEqual([
    ['POST', 'http://127.0.0.1:47880/api/cart/claim'],
    ['POST', 'http://127.0.0.1:47880/api/cart/checkout'],
  ])
  expect(sent[0]!.init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer access-1' })
  expect(JSON.parse(sent[1]!.init.body as string)).toEqual(body)
})

it('isHttpsUrl', () => {
  expect(['https://a.test/x', 'HTTPS://A.TEST'].map(isHttpsUrl)).toEqual([true, true])
  expect(['https:', 'not a url', '//a.test', 'data:text/html,x'].map(isHttpsUrl)).toEqual([false, false, false, false])
})
