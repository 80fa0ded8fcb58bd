// The event map types every subscription: these lines compile only while an unknown event or a misread payload is
// refused. `tsc` checks this file (npm run typecheck); an `@ts-expect-error` line that stops failing fails the check.
// The subscriptions sit in functions that never run: no bridge is needed.
import { describe, expectTypeOf, it } from 'vitest'
import { listen, type EventPayload, type LaunchExit } from '.'

describe('the event map', () => {
  it('refuses unknown events and misread payloads', () => {
    const refused = async () => {
      // @ts-expect-error: no launcher part sends this event
      await listen('download://error', () => {})
      // @ts-expect-error: a progress payload has no error text
      await listen('download://progress', (p) => p.error)
      // @ts-expect-error: the sign-in callback is one link, not a list
      await listen('oauth://callback', (links: string[]) => links)
    }
    expectTypeOf(refused).toBeFunction()
  })

  it('gives each event its own payload type', () => {
    expectTypeOf<EventPayload<'launch://exit'>>().toEqualTypeOf<LaunchExit>()
    expectTypeOf<EventPayload<'launch://exit'>['exit_code']>().toEqualTypeOf<number | null>()
    expectTypeOf<EventPayload<'deep-link://new-url'>>().toEqualTypeOf<string[]>()
    expectTypeOf<EventPayload<'window://focus-changed'>>().toEqualTypeOf<boolean>()
  })
})
