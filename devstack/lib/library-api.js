// The maker API's side of the library: the checks in front of the download answer (a signed-in bearer, a device
// header, per-tool refusals that tests script) and the play-time reports. The download answer itself comes from
// tools-api.js, which serves the build-manifest endpoint at the path the frontend builds from it.
//
// Tests drive it through /__control/library/*: `download` {toolId, status, body} scripts a refusal (status null
// clears it), `playtime` lists the reports received, `reset` clears both.
import { bearerClaims, readJson, sendJson } from './http.js';

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'authorization, content-type, x-tanvo-device',
  'access-control-allow-methods': 'GET, POST, OPTIONS',
};

export function createLibraryApi({ verify }) {
  const send = (res, status, body) => sendJson(res, status, body, CORS);
  const signedIn = (req) => bearerClaims(req, verify);
  let refusals = new Map(); // tool id -> { status, body }
  let playtime = [];

  // Returns true when it answered the request; a download that passes its checks is left to tools-api.js.
  async function handle(req, res, url) {
    const p = url.pathname;
    if (p.startsWith('/__control/library/')) {
      const name = p.slice('/__control/library/'.length);
      const body = await readJson(req);
      if (name === 'download') {
        if (body.status == null) refusals.delete(body.toolId);
        else refusals.set(body.toolId, { status: body.status, body: body.body ?? null });
        send(res, 200, {});
      } else if (name === 'playtime') {
        send(res, 200, playtime);
      } else if (name === 'reset') {
        refusals = new Map();
        playtime = [];
        send(res, 200, {});
      } else {
        send(res, 404, { error: 'unknown control' });
      }
      return true;
    }
    const m = /^\/api\/tools\/([^/]+)\/(download|playtime|build\/[^/]+\/manifest)$/.exec(p);
    if (!m) return false;
    if (req.method === 'OPTIONS') {
      res.writeHead(204, CORS);
      res.end();
      return true;
    }
    // The page reads these answers across origins; tools-api.js writes its own headers after these.
    for (const [k, v] of Object.entries(CORS)) res.setHeader(k, v);
    const toolId = decodeURIComponent(m[1]);
    const claims = signedIn(req);
    if (m[2] === 'playtime' && req.method === 'POST') {
      if (!claims) return send(res, 401, { error: 'not signed in' }), true;
      const body = await readJson(req);
      if (typeof body.playtime_ms !== 'number') return send(res, 400, { error: 'playtime_ms must be a number' }), true;
      playtime.push({ tool_id: toolId, user_id: claims.sub, playtime_ms: body.playtime_ms });
      return send(res, 204, null), true;
    }
    if (m[2] === 'download' && req.method === 'GET') {
      if (!claims) return send(res, 401, { error: 'not signed in' }), true;
      if (!req.headers['x-tanvo-device']) return send(res, 403, { code: 'DEVICE_NOT_LINKED', error: 'device not linked' }), true;
      const refusal = refusals.get(toolId);
      if (refusal) {
        res.writeHead(refusal.status, { ...CORS, 'content-type': 'application/json' });
        res.end(typeof refusal.body === 'string' ? refusal.body : JSON.stringify(refusal.body ?? {}));
        return true;
      }
    }
    return false;
  }

  return { handle };
}
