// The launcher's update feed (format in the README, "Update feed") and the
// packages it points to. Without a release every check answers 204 (no
// update). Tests publish a release through /__control/launcher-release:
//
//   {"version": "0.2.37", "date": "...", "notes": "...",
//    "packages": {"deb": {"content": "<base64>", "signature": "<base64 of the .minisig file>",
//                         "mode": "oversize" | "short" | undefined}}}
//
// ({} withdraws it). A package is offered only for the bundle type it is
// listed under; "oversize" serves more bytes than the feed declares, "short"
// fewer. Requests are logged like the tools API's.
export function createUpdateFeed({ origin }) {
  let release = null;
  let log = [];

  function sendJson(res, status, body) {
    const text = JSON.stringify(body);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    res.end(text);
  }

  async function readBody(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString('utf8');
    return text ? JSON.parse(text) : {};
  }

  function publish(body) {
    if (!body.version) return null;
    const packages = {};
    for (const [bundle, p] of Object.entries(body.packages ?? {})) {
      packages[bundle] = {
        bytes: Buffer.from(p.content ?? '', 'base64'),
        signature: p.signature ?? '',
        mode: p.mode,
      };
    }
    return { version: body.version, date: body.date ?? null, notes: body.notes ?? null, packages };
  }

  function packageUrl(bundle) {
    return `${origin()}/launcher/packages/${encodeURIComponent(release.version)}/${encodeURIComponent(bundle)}`;
  }

  // Returns true when it answered the request.
  async function handle(req, res, url) {
    const p = url.pathname;
    if (p === '/__control/launcher-release' && req.method === 'POST') {
      release = publish(await readBody(req));
      sendJson(res, 200, { version: release?.version ?? null });
      return true;
    }
    if (p === '/__control/launcher-log') {
      sendJson(res, 200, { requests: log });
      return true;
    }

    let m;
    if ((m = p.match(/^\/api\/launcher\/update\/([^/]+)\/([^/]+)\/([^/]+)$/)) && req.method === 'GET') {
      const [target, arch, current] = m.slice(1).map(decodeURIComponent);
      const bundle = url.searchParams.get('bundle_type');
      log.push({ path: p, target, arch, current_version: current, bundle_type: bundle });
      const pkg = release?.packages[bundle];
      if (target !== 'linux' || !pkg) {
        res.writeHead(204);
        res.end();
        return true;
      }
      sendJson(res, 200, {
        version: release.version,
        date: release.date,
        notes: release.notes,
        url: packageUrl(bundle),
        size: pkg.bytes.length,
        signature: pkg.signature,
      });
      return true;
    }
    if ((m = p.match(/^\/launcher\/packages\/([^/]+)\/([^/]+)$/)) && req.method === 'GET') {
      const [version, bundle] = m.slice(1).map(decodeURIComponent);
      log.push({ path: p, version, bundle_type: bundle });
      const pkg = release?.version === version ? release.packages[bundle] : undefined;
      if (!pkg) return sendJson(res, 404, { error: 'unknown package' }), true;
      let bytes = pkg.bytes;
      if (pkg.mode === 'oversize') bytes = Buffer.concat([bytes, Buffer.alloc(4096, 0x41)]);
      if (pkg.mode === 'short') bytes = bytes.subarray(0, Math.max(0, bytes.length - 1));
      // No length header for "oversize": the client's cap must stop the body itself.
      const headers = { 'content-type': 'application/octet-stream' };
      if (pkg.mode !== 'oversize') headers['content-length'] = bytes.length;
      res.writeHead(200, headers);
      res.end(bytes);
      return true;
    }
    return false;
  }

  return { handle };
}
