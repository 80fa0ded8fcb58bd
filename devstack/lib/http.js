// Small HTTP helpers shared by the devstack's services.

// The request body as JSON; an empty or unreadable body reads as {}.
export async function readJson(req) {
  let text = '';
  for await (const chunk of req) text += chunk;
  if (!text) return {};
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}

// Answers with a JSON body (null: no body) and the given extra headers.
export function sendJson(res, status, body, headers = {}) {
  const text = body === null ? '' : JSON.stringify(body);
  res.writeHead(status, { ...headers, ...(body === null ? {} : { 'content-type': 'application/json' }) });
  res.end(text || undefined);
}

// The verified claims of the request's bearer token, or null.
export function bearerClaims(req, verify) {
  const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
  return m ? verify(m[1]) ?? null : null;
}
