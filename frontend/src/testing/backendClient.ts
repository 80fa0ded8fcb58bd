// The backend client is made at its first use: it reads its session at once and then refreshes on a timer. Between
// tests there is no bridge, so a test file whose modules use it at once lets that happen here, against a bridge of
// its own, and stops the timer.
import { FakeLauncher } from '../../tests/rig/fakeLauncher'

export async function quietBackendClient(): Promise<void> {
  const boot = new FakeLauncher()
  window.__TANVO_IPC__ = boot.bridge()
  try {
    const { backendClient } = await import('../features/account/client')
    // The client's own subscription reads the initial session after initialising; ours is answered after it.
    await new Promise<void>((resolve) => {
      const { data } = backendClient.auth.onAuthStateChange((event) => {
        if (event !== 'INITIAL_SESSION') return
        setTimeout(() => data.subscription.unsubscribe())
        resolve()
      })
    })
    // Initialising starts the timer, so it is stopped after.
    await backendClient.auth.stopAutoRefresh()
  } finally {
    delete window.__TANVO_IPC__
    boot.close()
  }
}
