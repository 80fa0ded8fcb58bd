import { Button, SettingsRow, SettingsSection } from '../../../components'
import { signOut } from '../api/watchSession'

/** The settings panel's "Account" section; the name comes from the user's profile once that is wired in. */
export function AccountSection({ username = null }: { username?: string | null }) {
  return (
    <SettingsSection title="Account">
      <SettingsRow
        label={
          <>
            Signed in as <strong>{username ?? '-'}</strong>
          </>
        }
        control={
          <Button variant="ghost" size="sm" onClick={() => void signOut()}>
            Sign out
          </Button>
        }
      />
    </SettingsSection>
  )
}
