// What a user leaves on this computer goes when they sign out or another account takes over, before the next one
// sees anything: the parental lock locks again (on a shared computer the change of user is what it is there for),
// and the owned-tools record, the profile and the finished downloads were the previous user's.
import { onUserLeave } from '../../account'
import { forgetOwnedIds, forgetProfile } from '../../catalogue'
import { InstallsStore } from '../../library/stores'
import { ParentalLockStore } from '../stores/parentalLock'

export function clearPreviousUser(): void {
  ParentalLockStore.getState().relock()
  forgetOwnedIds()
  forgetProfile()
  InstallsStore.getState().dropFinished()
}

/** Clears what a user leaves each time one goes; returns the function that stops it. */
export function watchUserLeaves(): () => void {
  return onUserLeave(clearPreviousUser)
}
