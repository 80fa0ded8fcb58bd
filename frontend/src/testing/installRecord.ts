// Install records for tests that care only about a tool's id, version and size.
import type { InstallManifest } from '../platform'

/** An install record as the launcher lists it, its folder and files filled in plainly. */
export function installRecord(tool_id: string, version: string, size_bytes = 1): InstallManifest {
  return { tool_id, version, size_bytes, install_dir: `/t/${tool_id}/${version}/install`, installed_at: 1, files: [] }
}
