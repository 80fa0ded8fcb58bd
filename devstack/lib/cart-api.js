// The maker API's cart: one cart per signed-in user (read, add, remove), the free claim (which records the
// purchases, so the tools show as owned) and the paid checkout.
// Orders are checked like the real API checks them (a signed-in bearer, the waiver and terms flags, the no-update
// consent when the cart holds such a tool) and can be made to ask for the South-African notice or the language
// consent first, or to refuse.
//
// The checkout answers an https: payment address that nothing serves: the launcher only hands it to the browser.
//
// Tests drive it through /__control/cart/*:
//   script {zaNotice, languageConsent, refuse: {status, body}, checkoutUrl, salesNotice}  (fields left out keep
//          their value, null clears one); a notice is asked for until an order carries its acceptance flag
//   seed   {userId, items}   replaces that user's cart with these cart items as they are
//   orders                   the orders received: {path, userId, body}
//   reset                    empty carts, no script, no orders
import { bearerClaims, readJson, sendJson } from './http.js';

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'authorization, content-type',
  'access-control-allow-methods': 'GET, POST, DELETE, OPTIONS',
};

const cents = (n) => Math.round(n * 100) / 100;

/** A cart item from a catalogue row: the sale price when a sale runs, the list price struck through beside it. */
export function cartItemFromTool(tool, now = Date.now()) {
  const onSale = tool.sale_price_eur != null && (!tool.sale_ends_at || Date.parse(tool.sale_ends_at) > now);
  const price = onSale ? tool.sale_price_eur : tool.price_eur ?? 0;
  return {
    tool_id: tool.id,
    title: tool.title,
    slug: tool.slug ?? '',
    cover_url: tool.cover_url ?? null,
    price_eur: price,
    original_price_eur: onSale ? tool.price_eur : null,
    no_update_commitment: price === 0 && !tool.security_updates_until,
  };
}

export function createCartApi({ verify, lookupTool, recordPurchases = () => {} }) {
  const send = (res, status, body) => sendJson(res, status, body, CORS);
  let carts = new Map(); // user id -> items
  let script = {};
  let orders = [];
  let payments = 0;

  const userOf = (req) => bearerClaims(req, verify)?.sub || null;

  const cartOf = (user) => carts.get(user) ?? [];

  function view(user) {
    const items = cartOf(user);
    return { items, total_eur: cents(items.reduce((sum, i) => sum + i.price_eur, 0)), sales_notice: script.salesNotice ?? null };
  }

  function order(user, path, body) {
    orders.push({ path, userId: user, body });
    const items = cartOf(user);
    if (script.refuse) return [script.refuse.status, script.refuse.body ?? {}];
    if (items.length === 0) return [400, { error: 'Your cart is empty' }];
    if (body.withdrawalWaived !== true || body.agbAccepted !== true) return [400, { error: 'Terms and waiver must be accepted' }];
    if (items.some((i) => i.no_update_commitment) && body.noUpdateCommitmentAcknowledged !== true) {
      return [400, { error: 'Consent to tools without updates is required' }];
    }
    if (script.zaNotice && body.zaNoticeAccepted !== true) return [409, { code: 'ZA_NOTICE_REQUIRED', notice: script.zaNotice }];
    if (script.languageConsent && body.languageConsentAccepted !== true) {
      return [409, { code: 'LANGUAGE_CONSENT_REQUIRED', consent: script.languageConsent }];
    }
    const total = view(user).total_eur;
    if (path === '/api/cart/claim') {
      if (total !== 0) return [400, { error: 'Only free tools can be claimed' }];
      const claimed = items.map((i) => i.tool_id);
      recordPurchases(user, claimed);
      carts.delete(user);
      return [200, { claimed }];
    }
    if (total === 0) return [400, { error: 'Free tools are claimed, not paid' }];
    payments += 1;
    return [200, { url: script.checkoutUrl ?? `https://checkout.tanvo.test/pay/cs_test_${payments}` }];
  }

  function control(name, body) {
    if (name === 'script') {
      script = { ...script, ...body };
      for (const [k, v] of Object.entries(script)) if (v === null) delete script[k];
      return {};
    }
    if (name === 'seed') {
      carts.set(body.userId, structuredClone(body.items ?? []));
      return {};
    }
    if (name === 'orders') return orders;
    if (name === 'reset') {
      carts = new Map();
      script = {};
      orders = [];
      return {};
    }
    return undefined;
  }

  /** Returns true when it answered the request. */
  async function handle(req, res, url) {
    const p = url.pathname;
    if (p.startsWith('/__control/cart/')) {
      const out = control(p.slice('/__control/cart/'.length), await readJson(req));
      if (out === undefined) send(res, 404, { error: 'unknown control' });
      else send(res, 200, out);
      return true;
    }
    if (p !== '/api/cart' && !p.startsWith('/api/cart/')) return false;
    if (req.method === 'OPTIONS') {
      res.writeHead(204, CORS);
      res.end();
      return true;
    }
    const user = userOf(req);
    if (!user) return send(res, 401, { error: 'not signed in' }), true;

    if (p === '/api/cart' && req.method === 'GET') return send(res, 200, view(user)), true;
    if (p === '/api/cart/items' && req.method === 'POST') {
      const { toolId } = await readJson(req);
      const tool = typeof toolId === 'string' ? lookupTool(toolId) : null;
      if (!tool) return send(res, 404, { error: 'Tool not found' }), true;
      const items = cartOf(user);
      if (items.some((i) => i.tool_id === toolId)) return send(res, 409, { error: 'Already in your cart' }), true;
      carts.set(user, [...items, cartItemFromTool(tool)]);
      return send(res, 201, {}), true;
    }
    const item = /^\/api\/cart\/items\/([^/]+)$/.exec(p);
    if (item && req.method === 'DELETE') {
      const id = decodeURIComponent(item[1]);
      const items = cartOf(user);
      if (!items.some((i) => i.tool_id === id)) return send(res, 404, { error: 'Not in your cart' }), true;
      carts.set(user, items.filter((i) => i.tool_id !== id));
      return send(res, 204, null), true;
    }
    if ((p === '/api/cart/claim' || p === '/api/cart/checkout') && req.method === 'POST') {
      const [status, body] = order(user, p, await readJson(req));
      return send(res, status, body), true;
    }
    send(res, 404, { error: 'not found' });
    return true;
  }

  return { handle, control };
}
