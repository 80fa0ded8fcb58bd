// Signs build manifests with the development trust key (tests/keys), the same
// key the default build of the launcher trusts. Not a secret.
import { createHash, createPrivateKey, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const keyPath = path.join(here, '..', '..', 'tests', 'keys', 'trust-ed25519.pem');

let key = null;
function trustKey() {
  if (!key) key = createPrivateKey(readFileSync(keyPath));
  return key;
}

export function sha256Hex(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// Ed25519 signature over the bytes as 128 hex characters.
export function signHex(bytes, privateKey = trustKey()) {
  return sign(null, bytes, privateKey).toString('hex');
}
