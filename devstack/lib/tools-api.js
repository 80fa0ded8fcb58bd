// The maker's tools API: download answers, build-manifest responses, signed
// manifests and content-addressed blobs. Tests add tools and switch failure
// modes through /__control; every request is logged with the headers the
// launcher must (or must not) send.
import { randomBytes } from 'node:crypto';
import { sha256Hex, signHex } from './signing.js';

export function createToolsApi({ origin }) {
  const tools = new Map(); // toolId -> { versions: Map(version -> build), latest }
  const blobs = new Map(); // sha256 -> Buffer
  const signed = new Map(); // key -> Buffer (signed manifest bytes)
  let switches = {}; // target -> mode
  let log = [];
  let inFlight = 0;
  let peakInFlight = 0;

  // A build: { toolId, version, os, arch, entrypoint, files: [{path, content, executable}], network, slug }
  function addBuild(spec) {
    const version = spec.version ?? '1.0.0';
    const os = spec.os ?? 'linux';
    const arch = spec.arch ?? 'x86_64';
    const files = (spec.files ?? []).map((f) => {
      // randomBytes: generated here, so a benchmark need not send large builds over the control API.
      const content =
        f.randomBytes !== undefined ? randomBytes(f.randomBytes) : Buffer.from(f.content ?? '', f.encoding ?? 'utf8');
      const sha = sha256Hex(content);
      blobs.set(sha, content);
      return { path: f.path, sha256: sha, sizeBytes: content.length, executable: !!f.executable };
    });
    const manifest = { toolId: spec.toolId, version, os, arch };
    if (spec.entrypoint !== undefined) manifest.entrypoint = spec.entrypoint;
    manifest.files = files;
    if (spec.network !== undefined) manifest.network = spec.network;
    const bytes = Buffer.from(spec.rawManifest ?? JSON.stringify(manifest));
    const key = `${spec.toolId}/${version}`;
    signed.set(key, bytes);
    const build = {
      toolId: spec.toolId,
      slug: spec.slug ?? spec.toolId,
      buildId: spec.buildId ?? `build-${spec.toolId}-${version}`,
      version,
      os,
      arch,
      entrypoint: spec.entrypoint ?? null,
      files,
      manifestSha: sha256Hex(bytes),
      manifestSig: spec.signature ?? signHex(bytes),
      manifestBytes: bytes,
      responseOverrides: spec.responseOverrides ?? {},
    };
    let tool = tools.get(spec.toolId);
    if (!tool) tools.set(spec.toolId, (tool = { versions: new Map(), latest: null }));
    tool.versions.set(version, build);
    tool.latest = version;
    return build;
  }

  function buildResponse(build) {
    return {
      build_id: build.buildId,
      version: build.version,
      os: build.os,
      arch: build.arch,
      entrypoint: build.entrypoint,
      manifest_sha: build.manifestSha,
      manifest_sig: build.manifestSig,
      manifest_url: `${origin()}/signed/${encodeURIComponent(build.toolId)}/${encodeURIComponent(build.version)}`,
      total_files: build.files.length,
      total_bytes: build.files.reduce((n, f) => n + f.sizeBytes, 0),
      files: build.files.map((f) => ({
        path: f.path,
        sha256: f.sha256,
        size_bytes: f.sizeBytes,
        executable: f.executable,
        url: `${origin()}/blobs/${f.sha256}`,
      })),
      ...build.responseOverrides,
    };
  }

  function sendJson(res, status, body) {
    const text = JSON.stringify(body);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    res.end(text);
  }

  // Serves bytes under a failure mode (switch 'signed', a blob's digest, or 'blobs' for all): 404, 500, corrupt,
  // slow, stall (headers then nothing), endless (more bytes than promised,
  // without a length), redirect (to the same path on the same host). 'slow:<ms>' is slow with
  // ms between its pieces instead of 50, for a body that is still coming seconds later;
  // 'corrupt-slow' sends the corrupt bytes as slow does, so they fail only at their end.
  function serveBytes(req, res, mode, bytes) {
    const paced = /^slow:(\d+)$/.exec(mode ?? '');
    const pause = paced ? Number(paced[1]) : 50;
    if (paced) mode = 'slow';
    if (mode === 'corrupt-slow' && bytes.length) {
      bytes = Buffer.from(bytes);
      bytes[0] ^= 0xff;
      mode = 'slow';
    }
    switch (mode) {
      case '404':
        return sendJson(res, 404, { error: 'not found' });
      case '500':
        return sendJson(res, 500, { error: 'server error' });
      case 'corrupt': {
        const bad = Buffer.from(bytes);
        if (bad.length) bad[0] ^= 0xff;
        else return res.end('x');
        res.writeHead(200, { 'content-length': bad.length });
        return res.end(bad);
      }
      case 'stall':
        res.writeHead(200, { 'content-length': bytes.length });
        res.flushHeaders();
        return; // never finishes; the client must stop on its own
      case 'endless': {
        res.writeHead(200, { 'content-type': 'application/octet-stream' });
        const chunk = Buffer.alloc(64 * 1024, 0x41);
        let sent = 0;
        const pump = () => {
          while (sent < 1 << 30) {
            sent += chunk.length;
            if (!res.write(chunk)) return res.once('drain', pump);
          }
          res.end();
        };
        res.on('close', () => res.removeAllListeners('drain'));
        return pump();
      }
      case 'redirect':
        if (!req.url.includes('redirected=1')) {
          const sep = req.url.includes('?') ? '&' : '?';
          res.writeHead(302, { location: `${req.url}${sep}redirected=1` });
          return res.end();
        }
        break;
      case 'slow': {
        res.writeHead(200, { 'content-length': bytes.length });
        let off = 0;
        const step = Math.max(1, Math.ceil(bytes.length / 20));
        // The last piece goes with the end: a client has the whole body only when the
        // transfer is over here, so the in-flight count never overlaps its next request.
        const tick = () => {
          if (res.destroyed) return;
          const piece = bytes.subarray(off, off + step);
          off += step;
          if (off >= bytes.length) return res.end(piece);
          res.write(piece);
          setTimeout(tick, pause);
        };
        return tick();
      }
      default:
        break;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
    res.end(bytes);
  }

  async function readBody(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString('utf8');
    return text ? JSON.parse(text) : {};
  }

  // Returns true when it answered the request.
  async function handle(req, res, url) {
    const p = url.pathname;
    if (p.startsWith('/__control/')) {
      if (p === '/__control/build' && req.method === 'POST') {
        const build = addBuild(await readBody(req));
        sendJson(res, 200, { manifest_sha: build.manifestSha, version: build.version, files: build.files });
      } else if (p === '/__control/switch' && req.method === 'POST') {
        const { target, mode } = await readBody(req);
        if (mode) switches[target] = mode;
        else delete switches[target];
        sendJson(res, 200, { switches });
      } else if (p === '/__control/log') {
        sendJson(res, 200, { requests: log, peak_in_flight: peakInFlight });
      } else if (p === '/__control/reset' && req.method === 'POST') {
        switches = {};
        log = [];
        peakInFlight = 0;
        sendJson(res, 200, {});
      } else {
        sendJson(res, 404, { error: 'unknown control' });
      }
      return true;
    }

    const entry = {
      method: req.method,
      path: p,
      query: url.search,
      authorization: req.headers['authorization'] ?? null,
      device: req.headers['x-tanvo-device'] ?? null,
      user_agent: req.headers['user-agent'] ?? null,
    };
    let m;
    if ((m = p.match(/^\/api\/tools\/([^/]+)\/download$/)) && req.method === 'GET') {
      log.push(entry);
      const tool = tools.get(decodeURIComponent(m[1]));
      if (!tool) return sendJson(res, 404, { error: 'unknown tool' }), true;
      const build = tool.versions.get(tool.latest);
      sendJson(res, 200, {
        build_id: build.buildId,
        build_version: build.version,
        version: build.version,
        slug: build.slug,
      });
      return true;
    }
    if ((m = p.match(/^\/api\/tools\/([^/]+)\/build\/([^/]+)\/manifest$/)) && req.method === 'GET') {
      log.push(entry);
      const tool = tools.get(decodeURIComponent(m[1]));
      const build = tool?.versions.get(decodeURIComponent(m[2]));
      const mode = switches['manifest'];
      if (mode === '404' || !build) return sendJson(res, 404, { error: 'unknown build' }), true;
      if (mode === '500') return sendJson(res, 500, { error: 'server error' }), true;
      if ((mode === 'redirect' || mode === 'redirect-other') && !url.searchParams.has('redirected')) {
        // redirect-other sends the client to the same server under another host name (another origin).
        const host = mode === 'redirect-other' ? origin().replace('127.0.0.1', 'localhost') : '';
        const sep = req.url.includes('?') ? '&' : '?';
        res.writeHead(302, { location: `${host}${req.url}${sep}redirected=1` });
        res.end();
        return true;
      }
      sendJson(res, 200, buildResponse(build));
      return true;
    }
    if ((m = p.match(/^\/signed\/([^/]+)\/([^/]+)$/)) && req.method === 'GET') {
      log.push(entry);
      const bytes = signed.get(`${decodeURIComponent(m[1])}/${decodeURIComponent(m[2])}`);
      if (!bytes) return sendJson(res, 404, { error: 'unknown manifest' }), true;
      serveBytes(req, res, switches['signed'], bytes);
      return true;
    }
    if ((m = p.match(/^\/blobs\/([0-9a-fA-F]{64})$/)) && req.method === 'GET') {
      log.push(entry);
      const bytes = blobs.get(m[1].toLowerCase());
      if (!bytes) return sendJson(res, 404, { error: 'unknown blob' }), true;
      inFlight++;
      peakInFlight = Math.max(peakInFlight, inFlight);
      res.on('close', () => inFlight--);
      serveBytes(req, res, switches[m[1].toLowerCase()] ?? switches['blobs'], bytes);
      return true;
    }
    return false;
  }

  return { handle, addBuild };
}
