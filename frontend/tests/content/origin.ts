import { setting } from '../rig/appConfig'

/** The maker's web origin the build addresses (root-relative blog links lead there). */
export const WEB_ORIGIN_SETTING = setting('TANVO_WEB_ORIGIN')
