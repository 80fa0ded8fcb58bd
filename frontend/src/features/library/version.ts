// The one rule by which the library, the product page and the automatic update compare versions.

/** The numeric parts of a version text ("v1.2.3-beta" gives [1, 2, 3]), or null when it is not readable. */
export function versionParts(text: string): number[] | null {
  let t = text.trim()
  if (t.startsWith('v') || t.startsWith('V')) t = t.slice(1)
  if (!t) return null
  const cut = t.search(/[-+]/)
  if (cut >= 0) t = t.slice(0, cut)
  const parts = t.split('.').map((p) => (p === '' ? 0 : Number(p)))
  return parts.every((n) => Number.isFinite(n)) ? parts : null
}

/** True when `a` is a later version than `b`; unreadable texts are never newer. */
export function isNewerVersion(a: string, b: string): boolean {
  const pa = versionParts(a)
  const pb = versionParts(b)
  if (!pa || !pb) return false
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? 0
    const y = pb[i] ?? 0
    if (x !== y) return x > y
  }
  return false
}

/** Whether the catalogue offers a newer version than the installed one. */
export function hasUpdate(catalogueVersion: string | null | undefined, installedVersion: string | null | undefined): boolean {
  if (!catalogueVersion || !installedVersion) return false
  return isNewerVersion(catalogueVersion, installedVersion)
}
