// The hosted backend's authentication service as the frontend relies on it, on loopback: signed JWT access
// tokens (sub, exp, aal), rotating refresh tokens (reusing a rotated one revokes the session), password, e-mail
// code and link, the PKCE code exchange with its challenge checked, TOTP second factors with a real code check,
// and the service's error shapes. Also the maker API's device pairing, which checks those tokens.
//
// Tests drive it through /__control/auth/* (read the last e-mail, add users, switch failures, forget sessions). The
// demo account for scripts/run is demo@tanvo.test with the password "tanvo-demo".
import { createHash, createHmac, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { readJson } from './http.js';

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const sha256 = (text) => createHash('sha256').update(text).digest();

export const DEMO_USER = { email: 'demo@tanvo.test', password: 'tanvo-demo' };

// RFC 4648 base32 without padding, as authenticator apps read TOTP secrets.
const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
function base32(buf) {
  let bits = 0;
  let value = 0;
  let out = '';
  for (const byte of buf) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += B32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += B32[(value << (5 - bits)) & 31];
  return out;
}
function unbase32(text) {
  let bits = 0;
  let value = 0;
  const out = [];
  for (const c of text.replace(/=+$/, '').toUpperCase()) {
    value = (value << 5) | B32.indexOf(c);
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

/** RFC 6238 TOTP (SHA-1, 6 digits, 30 s) of a base32 secret at `timeMs`. */
export function totp(secret, timeMs = Date.now()) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(timeMs / 30_000)));
  const mac = createHmac('sha1', unbase32(secret)).update(counter).digest();
  const offset = mac[mac.length - 1] & 15;
  const code = (mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000;
  return String(code).padStart(6, '0');
}

export function createBackend({ publishableKey, accessTtlSeconds = 3600 }) {
  const secret = randomBytes(32);
  const users = new Map(); // id -> user
  const sessions = new Map(); // session id -> { userId, aal, amr, revoked }
  const refreshTokens = new Map(); // token -> { sessionId, used }
  const flows = new Map(); // auth code -> { userId, challenge, expiresAt }
  const otps = new Map(); // email -> { code, tokenHash, at }
  const challenges = new Map(); // challenge id -> { factorId, expiresAt }
  const devices = new Map(); // device token -> userId
  let log = [];
  let switches = {};
  let ttl = accessTtlSeconds;

  function addUser({ email, password, id = randomUUID() }) {
    const user = { id, email, password, factors: [], createdAt: new Date().toISOString() };
    users.set(id, user);
    return user;
  }
  addUser({ ...DEMO_USER, id: '00000000-0000-4000-8000-00000000de00' });

  const byEmail = (email) => [...users.values()].find((u) => u.email === String(email ?? '').trim().toLowerCase());

  function publicUser(user) {
    return {
      id: user.id,
      aud: 'authenticated',
      role: 'authenticated',
      email: user.email ?? '',
      email_confirmed_at: user.createdAt,
      phone: '',
      app_metadata: { provider: 'email', providers: ['email'] },
      user_metadata: {},
      identities: [],
      factors: user.factors.map((f) => ({ id: f.id, factor_type: 'totp', friendly_name: f.friendlyName, status: f.status, created_at: f.createdAt, updated_at: f.createdAt })),
      created_at: user.createdAt,
      updated_at: user.createdAt,
    };
  }

  function sign(payload) {
    const head = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
    const body = b64url(JSON.stringify(payload));
    const sig = b64url(createHmac('sha256', secret).update(`${head}.${body}`).digest());
    return `${head}.${body}.${sig}`;
  }

  /** The claims of a valid, unexpired access token of a live session, or null. */
  function verify(token) {
    const parts = String(token ?? '').split('.');
    if (parts.length !== 3) return null;
    const expected = createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
    const given = Buffer.from(parts[2], 'base64url');
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) return null;
    const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    if (claims.exp <= Math.floor(Date.now() / 1000)) return null;
    const session = sessions.get(claims.session_id);
    if (!session || session.revoked) return null;
    return claims;
  }

  function issue(sessionId) {
    const session = sessions.get(sessionId);
    const user = users.get(session.userId);
    const now = Math.floor(Date.now() / 1000);
    const expiresAt = now + ttl;
    const refresh = b64url(randomBytes(18));
    refreshTokens.set(refresh, { sessionId, used: false });
    const access = sign({
      aud: 'authenticated',
      exp: expiresAt,
      iat: now,
      sub: user.id,
      email: user.email ?? '',
      role: 'authenticated',
      aal: session.aal,
      amr: session.amr,
      session_id: sessionId,
    });
    return { access_token: access, token_type: 'bearer', expires_in: ttl, expires_at: expiresAt, refresh_token: refresh, user: publicUser(user) };
  }

  function newSession(user, method) {
    const id = randomUUID();
    sessions.set(id, { userId: user.id, aal: 'aal1', amr: [{ method, timestamp: Math.floor(Date.now() / 1000) }], revoked: false });
    return issue(id);
  }

  const fail = (status, errorCode, msg) => ({ status, body: { code: status, error_code: errorCode, msg } });

  function bearer(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    return m ? verify(m[1]) : null;
  }

  async function route(req, url) {
    const path = url.pathname.replace(/^\/auth\/v1/, '');
    const method = req.method;
    if (method === 'POST' && path === '/token') {
      const body = await readJson(req);
      const grant = url.searchParams.get('grant_type');
      if (grant === 'password') {
        const user = byEmail(body.email);
        if (!user || user.password === undefined || user.password !== body.password) return fail(400, 'invalid_credentials', 'Invalid login credentials');
        return { status: 200, body: newSession(user, 'password') };
      }
      if (grant === 'refresh_token') {
        if (switches.refresh === 'refuse') return fail(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
        const entry = refreshTokens.get(body.refresh_token);
        if (!entry || sessions.get(entry.sessionId)?.revoked) return fail(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
        if (entry.used) {
          // A rotated token used again: someone else may hold it, so the whole session ends.
          sessions.get(entry.sessionId).revoked = true;
          return fail(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
        }
        entry.used = true;
        return { status: 200, body: issue(entry.sessionId) };
      }
      if (grant === 'pkce') {
        const flow = flows.get(body.auth_code);
        if (!flow) return fail(404, 'flow_state_not_found', 'invalid flow state, no valid flow state found');
        flows.delete(body.auth_code);
        if (flow.expiresAt < Date.now()) return fail(400, 'flow_state_expired', 'invalid flow state, flow state has expired');
        const computed = b64url(sha256(String(body.code_verifier ?? '')));
        if (computed !== flow.challenge) return fail(400, 'bad_code_verifier', 'code challenge does not match previously saved code verifier');
        return { status: 200, body: newSession(users.get(flow.userId), flow.method) };
      }
      return fail(400, 'unsupported_grant_type', 'unsupported_grant_type');
    }
    if (method === 'POST' && path === '/otp') {
      const body = await readJson(req);
      if (switches.otp === 'rate-limit') return fail(429, 'over_email_send_rate_limit', 'For security purposes, you can only request this after 59 seconds.');
      const user = byEmail(body.email);
      if (!user) {
        if (body.create_user === false) return fail(422, 'otp_disabled', 'Signups not allowed for otp');
        return fail(400, 'unexpected', 'devstack creates no accounts');
      }
      const code = String(Math.floor(Math.random() * 1_000_000)).padStart(6, '0');
      const tokenHash = createHash('sha224').update(user.email + code).digest('hex');
      otps.set(user.email, { code, tokenHash, at: Date.now(), redirectTo: url.searchParams.get('redirect_to') });
      return { status: 200, body: {} };
    }
    if (method === 'POST' && path === '/verify') {
      const body = await readJson(req);
      const expired = fail(403, 'otp_expired', 'Token has expired or is invalid');
      let user;
      if (body.token_hash) {
        const email = [...otps.entries()].find(([, o]) => o.tokenHash === body.token_hash)?.[0];
        user = email && byEmail(email);
      } else {
        const entry = otps.get(String(body.email ?? '').trim().toLowerCase());
        user = entry && entry.code === body.token ? byEmail(body.email) : undefined;
      }
      if (!user) return expired;
      otps.delete(user.email);
      return { status: 200, body: newSession(user, 'otp') };
    }
    if (method === 'GET' && path === '/authorize') {
      // The provider's pages, reduced to "the user agreed": straight back with a code for the demo account.
      const redirectTo = url.searchParams.get('redirect_to');
      const challenge = url.searchParams.get('code_challenge');
      if (!redirectTo || !challenge) return fail(400, 'validation_failed', 'PKCE flow requires code_challenge');
      const code = randomUUID();
      const user = byEmail(switches.providerEmail ?? DEMO_USER.email);
      flows.set(code, { userId: user.id, challenge, method: 'oauth', expiresAt: Date.now() + 300_000 });
      const back = new URL(redirectTo);
      back.searchParams.set('code', code);
      return { status: 302, headers: { location: back.toString() }, body: null };
    }
    // The user check failing for reasons other than the session: too many requests, or an error page of a proxy.
    if (method === 'GET' && path === '/user' && switches.user === 'rate-limit') return fail(429, 'over_request_rate_limit', 'Request rate limit reached');
    if (method === 'GET' && path === '/user' && switches.user === 'html') {
      return { status: 403, body: '<html><body>Forbidden by the proxy</body></html>', headers: { 'content-type': 'text/html' } };
    }
    const claims = bearer(req);
    if (!claims) {
      if (path === '/logout' || path === '/user' || path.startsWith('/factors')) return fail(401, 'bad_jwt', 'invalid JWT: unable to parse or verify signature, token is expired');
      return fail(404, 'not_found', 'not found');
    }
    const user = users.get(claims.sub);
    const session = sessions.get(claims.session_id);
    if (method === 'GET' && path === '/user') return { status: 200, body: publicUser(user) };
    if (method === 'POST' && path === '/logout') {
      session.revoked = true;
      return { status: 204, body: null };
    }
    if (method === 'POST' && path === '/factors') {
      const body = await readJson(req);
      const factor = { id: randomUUID(), secret: base32(randomBytes(20)), friendlyName: body.friendly_name, status: 'unverified', createdAt: new Date().toISOString() };
      user.factors.push(factor);
      const issuer = body.issuer ?? 'devstack';
      const uri = `otpauth://totp/${encodeURIComponent(issuer)}:${encodeURIComponent(user.email)}?secret=${factor.secret}&issuer=${encodeURIComponent(issuer)}`;
      return { status: 200, body: { id: factor.id, type: 'totp', friendly_name: factor.friendlyName, totp: { qr_code: '', secret: factor.secret, uri } } };
    }
    const m = /^\/factors\/([^/]+)(\/challenge|\/verify)?$/.exec(path);
    const factor = m && user.factors.find((f) => f.id === m[1]);
    if (m && !factor) return fail(404, 'mfa_factor_not_found', 'Factor not found');
    if (method === 'DELETE' && m && !m[2]) {
      user.factors = user.factors.filter((f) => f !== factor);
      return { status: 200, body: { id: factor.id } };
    }
    if (method === 'POST' && m?.[2] === '/challenge') {
      const id = randomUUID();
      const expiresAt = Math.floor(Date.now() / 1000) + 300;
      challenges.set(id, { factorId: factor.id, expiresAt });
      return { status: 200, body: { id, type: 'totp', expires_at: expiresAt } };
    }
    if (method === 'POST' && m?.[2] === '/verify') {
      const body = await readJson(req);
      const challenge = challenges.get(body.challenge_id);
      if (!challenge || challenge.factorId !== factor.id) return fail(422, 'mfa_challenge_expired', 'Challenge not found');
      const now = Date.now();
      const ok = [now - 30_000, now, now + 30_000].some((t) => totp(factor.secret, t) === String(body.code ?? ''));
      if (!ok) return fail(422, 'mfa_verification_failed', 'Invalid TOTP code entered');
      challenges.delete(body.challenge_id);
      factor.status = 'verified';
      session.aal = 'aal2';
      session.amr = [{ method: 'totp', timestamp: Math.floor(now / 1000) }, ...session.amr];
      return { status: 200, body: issue(claims.session_id) };
    }
    return fail(404, 'not_found', 'not found');
  }

  function control(path, body) {
    if (path === 'reset') {
      switches = {};
      log = [];
      ttl = accessTtlSeconds;
      return {};
    }
    if (path === 'switch') {
      switches = { ...switches, ...body };
      return switches;
    }
    if (path === 'forget') {
      // As after a restart of the service with empty storage: every issued token and session is unknown.
      sessions.clear();
      refreshTokens.clear();
      return {};
    }
    if (path === 'ttl') {
      ttl = body.seconds;
      return {};
    }
    if (path === 'user') {
      const user = addUser({ email: body.email.toLowerCase(), password: body.password });
      return { id: user.id };
    }
    if (path === 'mail') return otps.get(String(body.email).toLowerCase()) ?? null;
    if (path === 'log') return log;
    if (path === 'factors') return (byEmail(body.email)?.factors ?? []).map((f) => ({ id: f.id, secret: f.secret, status: f.status, friendlyName: f.friendlyName ?? null }));
    if (path === 'totp') return { code: totp(body.secret, body.time ?? Date.now()) };
    if (path === 'devices') return [...devices.values()];
    return undefined;
  }

  const CORS = {
    'access-control-allow-origin': '*',
    'access-control-allow-headers': 'authorization, apikey, content-type, x-client-info, x-supabase-api-version',
    'access-control-allow-methods': 'GET, POST, PUT, DELETE, OPTIONS',
    'access-control-expose-headers': 'x-supabase-api-version',
  };

  // A text body goes out as it is (with the content type the caller names), anything else as JSON.
  function send(res, { status, body, headers = {} }) {
    res.writeHead(status, { ...CORS, ...(body === null ? {} : { 'content-type': 'application/json' }), ...headers });
    res.end(body === null ? undefined : typeof body === 'string' ? body : JSON.stringify(body));
  }

  /** The backend server's requests: auth under /auth/v1, controls under /__control/auth. */
  async function handle(req, res, url) {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, CORS);
      res.end();
      return true;
    }
    if (url.pathname.startsWith('/__control/auth/')) {
      const out = control(url.pathname.slice('/__control/auth/'.length), await readJson(req));
      if (out === undefined) return false;
      send(res, { status: 200, body: out });
      return true;
    }
    if (!url.pathname.startsWith('/auth/v1/')) return false;
    // Secrets never go into the log: only the method, the path and whether credentials came along.
    log.push({ method: req.method, path: url.pathname, grant: url.searchParams.get('grant_type'), apikey: req.headers.apikey === publishableKey });
    // The provider start page is opened by the system browser, which sends no key.
    if (req.headers.apikey !== publishableKey && url.pathname !== '/auth/v1/authorize') {
      send(res, { status: 401, body: { message: 'No API key found in request' } });
      return true;
    }
    send(res, await route(req, url));
    return true;
  }

  /** The maker API's device pairing: POST links this launcher to the bearer's account, DELETE gives it back. */
  async function handleApi(req, res, url) {
    if (url.pathname !== '/api/launcher/pair') return false;
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...CORS, 'access-control-allow-headers': 'authorization, content-type, x-tanvo-device' });
      res.end();
      return true;
    }
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    const claims = m && verify(m[1]);
    if (!claims) {
      send(res, { status: 401, body: { error: 'not signed in' } });
      return true;
    }
    if (req.method === 'POST') {
      const body = await readJson(req);
      if (switches.pair === 'refuse') {
        send(res, { status: 503, body: { error: 'pairing unavailable' } });
        return true;
      }
      const token = `dev_${b64url(randomBytes(24))}`;
      devices.set(token, { userId: claims.sub, deviceName: body.deviceName ?? null });
      send(res, { status: 200, body: { device_token: token } });
      return true;
    }
    if (req.method === 'DELETE') {
      devices.delete(req.headers['x-tanvo-device']);
      send(res, { status: 204, body: null });
      return true;
    }
    return false;
  }

  return { handle, handleApi, addUser, verify, totp };
}
