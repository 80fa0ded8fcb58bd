// The sign-in screen's state across tabs and a resent code, and where the application opens after a sign-out
// from the settings panel and a new sign-in.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { useAppSuite } from '../rig/suite'
import { DEMO_USER as DEMO } from '../rig/devstackAccount'

const suite = useAppSuite({ devstack: true, unroute: true, offsiteAllowed: () => true })

async function open() {
  const a = await suite.open({ root: suite.root({ session: null }), devstack: suite.devstack })
  await a.page.getByText('Sign in with your Tanvo account.').waitFor()
  return a.page
}

async function passwordSignIn(page: Page) {
  await page.getByLabel('Email').fill(DEMO.email)
  await page.getByLabel('Password', { exact: true }).fill(DEMO.password)
  await page.getByRole('button', { name: 'Sign in', exact: true }).click()
  await page.getByRole('button', { name: 'Settings' }).waitFor()
}

describe('sign-in screen', () => {
  it('signing out from the settings panel and in again opens the store, not the settings panel', async () => {
    const page = await open()
    await passwordSignIn(page)
    await page.getByRole('button', { name: 'Settings' }).click()
    await page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Sign out' }).click()
    await page.getByText('Sign in with your Tanvo account.').waitFor()
    await passwordSignIn(page)
    await page.getByRole('navigation', { name: 'Store' }).waitFor()
    expect(await page.getByRole('dialog', { name: 'Settings' }).count()).toBe(0)
  })

  it("switching between the password and e-mail code tabs clears the other tab's error", async () => {
    const page = await open()
    await page.getByLabel('Email').fill(DEMO.email)
    await page.getByLabel('Password', { exact: true }).fill('wrong')
    await page.getByRole('button', { name: 'Sign in', exact: true }).click()
    await page.getByRole('alert').getByText('Email or password incorrect.').waitFor()
    await page.getByRole('button', { name: 'Email code' }).click()
    expect(await page.getByRole('alert').count()).toBe(0)
    await page.getByRole('button', { name: 'Password' }).click()
    expect(await page.getByRole('alert').count()).toBe(0)
    // The entered values stay.
    expect(await page.getByLabel('Email').inputValue()).toBe(DEMO.email)
  })

  it('"Send a new code" confirms on screen that a code was sent', async () => {
    const page = await open()
    await page.getByRole('button', { name: 'Email code' }).click()
    await page.getByLabel('Email').fill(DEMO.email)
    await page.getByRole('button', { name: 'Send code' }).click()
    await page.getByText('We sent a code to').waitFor()
    expect(await page.getByRole('status').filter({ hasText: 'We sent a new code' }).count()).toBe(0)
    await page.getByRole('button', { name: 'Send a new code' }).click()
    await page.getByRole('status').filter({ hasText: `We sent a new code to ${DEMO.email}.` }).waitFor()
  })
})
