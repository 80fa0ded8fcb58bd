// Local stand-in for the maker's API and the hosted backend, on 127.0.0.1 only.
//
//   node server.js --port-file FILE   ports chosen by the OS, written to FILE as JSON {"api":N,"backend":N}
//   node server.js --fixed-ports      the development build's ports (47880 API, 47881 backend)
//   --no-demo                          start without the demo catalogue (tests add their own tools)
//   --api-port N --backend-port N      the ports of a launcher built with other addresses
//
// It ends with its parent's standard input (tests) or on SIGTERM/SIGINT.
import http from 'node:http';
import { writeFileSync, renameSync } from 'node:fs';
import { createToolsApi } from './lib/tools-api.js';
import { createUpdateFeed } from './lib/update-feed.js';
import { addDemoTools } from './lib/demo.js';
import { createBackend } from './lib/backend.js';
import { createTables } from './lib/tables.js';
import { DEMO_CATALOGUE } from './lib/demo-catalogue.js';
import { BLOG_POSTS } from './lib/blog.js';
import { createLibraryApi } from './lib/library-api.js';
import { createCartApi } from './lib/cart-api.js';

const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const value = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};

const fixed = flag('--fixed-ports');
const portFile = value('--port-file');
const host = '127.0.0.1';

let apiPort = 0;
const tools = createToolsApi({ origin: () => `http://${host}:${apiPort}` });
const updates = createUpdateFeed({ origin: () => `http://${host}:${apiPort}` });
if (!flag('--no-demo')) addDemoTools(tools);
// The development build's publishable key (cmake/Settings.cmake); not a secret.
const backendAuth = createBackend({ publishableKey: value('--publishable-key') ?? 'devstack-publishable-key' });
const tables = createTables({
  verify: (token) => backendAuth.verify(token),
  publishableKey: value('--publishable-key') ?? 'devstack-publishable-key',
  seed: flag('--no-demo') ? {} : { ...DEMO_CATALOGUE, blog: BLOG_POSTS },
});
const library = createLibraryApi({ verify: (token) => backendAuth.verify(token) });
const cart = createCartApi({
  verify: (token) => backendAuth.verify(token),
  lookupTool: (id) => tables.query('tools', new URL(`http://${host}/?select=*&status=eq.approved&id=eq.${encodeURIComponent(id)}`), {})[0] ?? null,
  recordPurchases: (userId, toolIds) => tables.addPurchases(userId, toolIds),
});

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

// The launcher's page (origin tanvo-app://localhost) and the test pages call the
// maker's API from another origin, as they would call the real one.
function allowCrossOrigin(req, res) {
  res.setHeader('access-control-allow-origin', '*');
  if (req.method !== 'OPTIONS') return false;
  res.writeHead(204, {
    'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'access-control-allow-headers': 'authorization, content-type, x-tanvo-device, apikey, x-client-info',
    'access-control-max-age': '600',
  });
  res.end();
  return true;
}

const api = http.createServer(async (req, res) => {
  try {
    if (allowCrossOrigin(req, res)) return;
    const url = new URL(req.url, `http://${host}`);
    if (await updates.handle(req, res, url)) return;
    if (await library.handle(req, res, url)) return;
    if (await cart.handle(req, res, url)) return;
    if (await tools.handle(req, res, url)) return;
    if (await backendAuth.handleApi(req, res, url)) return;
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: 'not found' }));
  } catch (e) {
    if (!res.headersSent) res.writeHead(500, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: String(e?.message ?? e) }));
  }
});

// The hosted backend (auth and tables) grows here.
const backend = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, `http://${host}`);
    if (await tables.handle(req, res, url)) return;
    if (await backendAuth.handle(req, res, url)) return;
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ message: 'not found' }));
  } catch (e) {
    if (!res.headersSent) res.writeHead(500, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ message: String(e?.message ?? e) }));
  }
});

apiPort = await listen(api, fixed ? 47880 : Number(value('--api-port') ?? 0));
const backendPort = await listen(backend, fixed ? 47881 : Number(value('--backend-port') ?? 0));

if (portFile) {
  writeFileSync(`${portFile}.tmp`, JSON.stringify({ api: apiPort, backend: backendPort }));
  renameSync(`${portFile}.tmp`, portFile);
}
console.log(`devstack: api http://${host}:${apiPort} backend http://${host}:${backendPort}`);

const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (!process.stdin.isTTY && flag('--stdin-lifetime')) {
  process.stdin.on('end', stop);
  process.stdin.resume();
}
