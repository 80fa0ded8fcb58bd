// What the user reads when an installation or a start fails: what happened and what to do, in plain words. The
// launcher's and the API's own texts ("download: HTTP 404 Not Found", "launch failed: Exec format error") name
// the failing step for the log, where the callers write them first; they are never shown as they are.
//
// The backend's error texts have the form "context: underlying"; the texts it writes for users are whole
// sentences ("Not enough disk space: … in Settings."). Such a sentence is shown as it is; any other text gets the
// action's general sentence.

export const NO_DOWNLOAD_TEXT = 'There is no download for this tool yet. Please try again later.'
export const DOWNLOAD_REFUSED_TEXT = 'Tanvo did not allow this download. Check that you own this tool, then try again.'
export const DOWNLOAD_UNAVAILABLE_TEXT = 'Tanvo could not prepare the download right now. Please try again in a few minutes.'
export const DISK_FULL_TEXT = 'There is not enough disk space for this tool. Free up space or choose another install folder in Settings.'
export const STALLED_TEXT = 'The download stopped because the server sent nothing for a while. Check your connection, then try again.'
export const TRANSFER_FAILED_TEXT = "The download failed: Tanvo's download server could not be reached. Check your connection, then try again."
export const FILES_MISSING_TEXT = 'The download failed because files of this tool are missing on the server. Please try again later.'
export const CHECK_FAILED_TEXT = "The downloaded files did not pass Tanvo's check, so nothing was installed. Please try again."
export const INSTALL_FAILED_TEXT = 'The installation failed. Please try again; if it keeps failing, the launcher log has the details.'

export const ALREADY_RUNNING_TEXT = 'This app is already running.'
export const CANNOT_RUN_TEXT = "This app's program file cannot run on this computer. Contact the developer, or uninstall the app and install it again."
export const PROGRAM_MISSING_TEXT = "This app's program file is missing. Uninstall the app and install it again."
export const LAUNCH_FAILED_TEXT = 'This app could not be started. Uninstall it and install it again; if that does not help, contact the developer.'

/** A text the backend wrote for users: a whole sentence, not "context: underlying". */
const isSentence = (text: string) => /^[A-Z][^\n]*[.!?]$/.test(text.trim()) && !/^[A-Za-z_]+: [a-z]/.test(text)

const diskFull = (t: string) => /no space left on device|not enough disk space|disk (is )?full/i.test(t)

/** The text for a download address the maker's API refused with `status` (and no text meant for the user). */
export function downloadRefusedText(status: number): string {
  if (status === 404) return NO_DOWNLOAD_TEXT
  if (status === 403) return DOWNLOAD_REFUSED_TEXT
  return DOWNLOAD_UNAVAILABLE_TEXT
}

/** The text to show for an installation the launcher failed (install_build), from the launcher's text. */
export function installFailureText(raw: string): string {
  if (/^Not enough disk space: /.test(raw)) return raw
  if (diskFull(raw)) return DISK_FULL_TEXT
  if (/\bstall/i.test(raw)) return STALLED_TEXT
  if (/HTTP 404\b|HTTP 410\b|unknown (build|manifest|blob)/i.test(raw)) return FILES_MISSING_TEXT
  if (/mismatch|signature|trust/i.test(raw)) return CHECK_FAILED_TEXT
  if (/HTTP \d{3}|resolve|connect|timed? ?out|timeout|transfer|SSL|TLS|network|recv|send failure|reset by peer/i.test(raw)) return TRANSFER_FAILED_TEXT
  return isSentence(raw) ? raw : INSTALL_FAILED_TEXT
}

/** The text to show for a start the launcher refused, from its text (the special prefixes are handled before). */
export function launchFailureText(raw: string): string {
  if (raw === 'already running') return ALREADY_RUNNING_TEXT
  const reason = /^launch failed: (.*)$/s.exec(raw)?.[1]
  if (reason !== undefined) {
    if (/exec format|cannot execute|not executable|bad ELF|wrong ELF/i.test(reason)) return CANNOT_RUN_TEXT
    if (/no such file/i.test(reason)) return PROGRAM_MISSING_TEXT
    return LAUNCH_FAILED_TEXT
  }
  return isSentence(raw) ? raw : LAUNCH_FAILED_TEXT
}
