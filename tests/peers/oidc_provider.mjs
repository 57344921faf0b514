#!/usr/bin/env node
// A real OpenID Connect provider (npm oidc-provider) on 127.0.0.1 for the
// sign-in tests, laid out like the platform's issuer: "/connect/authorize",
// "/connect/token", "/connect/jwks.json", "/connect/userinfo",
// "/connect/revoke", "/connect/logout".
//
// Two public native clients with PKCE (S256) and the loopback redirect
// "http://127.0.0.1/oauth/callback" on any port: "kovra-rs" gets RS256 ID
// tokens, "kovra-es" ES256. Refresh tokens are always issued and rotate on
// every use; a used one is refused with invalid_grant.
//
// With "--platform ORIGIN", requests for "/api/…" are passed on to ORIGIN
// (a stand-in account API), so that the issuer and the platform share one
// origin as they do in production.
//
// Prints {"issuer": "http://127.0.0.1:PORT"} on its first line, then answers
// commands read from standard input, one JSON line each, and exits when its
// standard input closes:
//   {"cmd": "authorize", "url": URL, "account": SUB}
//     plays the browser: follows the authorization request through the
//     provider's sign-in and consent steps (which this script completes for
//     SUB) and prints {"location": CALLBACK_URL} without visiting it, or
//     {"error": TEXT}.
import http from 'node:http';
import readline from 'node:readline';
import { generateKeyPairSync } from 'node:crypto';

import Provider from 'oidc-provider';

// Standard output carries the replies alone; the provider's development
// notices go to standard error only when KOVRA_PEER_DEBUG is set.
for (const level of ['log', 'info', 'warn']) {
  console[level] = (...args) => {
    if (process.env.KOVRA_PEER_DEBUG) process.stderr.write(`${args.join(' ')}\n`);
  };
}

function signingKey(type, options, kid, alg) {
  const jwk = generateKeyPairSync(type, options).privateKey.export({ format: 'jwk' });
  return { ...jwk, kid, alg, use: 'sig' };
}

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const nativeClient = (clientId, alg) => ({
  client_id: clientId,
  application_type: 'native',
  token_endpoint_auth_method: 'none',
  redirect_uris: ['http://127.0.0.1/oauth/callback'],
  grant_types: ['authorization_code', 'refresh_token'],
  response_types: ['code'],
  id_token_signed_response_alg: alg,
});

const provider = new Provider(issuer, {
  clients: [nativeClient('kovra-rs', 'RS256'), nativeClient('kovra-es', 'ES256')],
  jwks: {
    keys: [
      signingKey('rsa', { modulusLength: 2048 }, 'rs-1', 'RS256'),
      signingKey('ec', { namedCurve: 'P-256' }, 'es-1', 'ES256'),
    ],
  },
  routes: {
    authorization: '/connect/authorize',
    token: '/connect/token',
    jwks: '/connect/jwks.json',
    userinfo: '/connect/userinfo',
    revocation: '/connect/revoke',
    end_session: '/connect/logout',
  },
  features: {
    devInteractions: { enabled: false },
    revocation: { enabled: true },
  },
  pkce: { required: () => true, methods: ['S256'] },
  scopes: ['openid', 'offline_access', 'profile', 'keys.read', 'keys.write'],
  claims: { openid: ['sub'], profile: ['name', 'preferred_username'] },
  conformIdTokenClaims: false,
  findAccount: (ctx, sub) => ({
    accountId: sub,
    async claims() {
      return { sub, name: `Test ${sub}`, preferred_username: sub };
    },
  }),
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  rotateRefreshToken: true,
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  cookies: { keys: ['kovra-test-cookie-key'] },
});

// The provider's sign-in and consent pages, answered at once for the account
// the scripted browser names.
provider.use(async (ctx, next) => {
  if (!ctx.path.startsWith('/interaction/')) return next();
  const details = await provider.interactionDetails(ctx.req, ctx.res);
  const account = ctx.get('x-test-account') || 'user-1';
  let result;
  if (details.prompt.name === 'login') {
    result = { login: { accountId: account } };
  } else {
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
    const missing = details.prompt.details;
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    result = { consent: { grantId: await grant.save() } };
  }
  await provider.interactionFinished(ctx.req, ctx.res, result, { mergeWithLastSubmission: true });
});

const platformAt = process.argv.indexOf('--platform');
const platform = platformAt > 0 ? new URL(process.argv[platformAt + 1]) : null;
const oidc = provider.callback();
server.on('request', (req, res) => {
  if (!platform || !req.url.startsWith('/api/')) return oidc(req, res);
  const upstream = http.request({
    host: platform.hostname, port: platform.port, method: req.method, path: req.url,
    headers: { ...req.headers, host: platform.host },
  }, (reply) => {
    res.writeHead(reply.statusCode, reply.headers);
    reply.pipe(res);
  });
  upstream.on('error', () => { res.writeHead(502); res.end(); });
  req.pipe(upstream);
});

async function authorize(url, account) {
  const cookies = new Map();
  let next = new URL(url);
  for (let hop = 0; hop < 20; hop += 1) {
    const headers = { 'x-test-account': account || 'user-1' };
    if (cookies.size > 0) {
      headers.cookie = [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    }
    const res = await fetch(next, { redirect: 'manual', headers });
    for (const c of res.headers.getSetCookie()) {
      const [pair] = c.split(';');
      const eq = pair.indexOf('=');
      cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
    }
    const location = res.headers.get('location');
    if (res.status < 300 || res.status >= 400 || !location) {
      return { error: `status ${res.status}: ${(await res.text()).slice(0, 2000)}` };
    }
    await res.arrayBuffer();
    next = new URL(location, next);
    if (next.origin !== issuer && next.pathname === '/oauth/callback') {
      return { location: next.href };
    }
  }
  return { error: 'too many redirects' };
}

process.stdout.write(`${JSON.stringify({ issuer })}\n`);

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', async (line) => {
  let reply;
  try {
    const command = JSON.parse(line);
    if (command.cmd === 'authorize') {
      reply = await authorize(command.url, command.account);
    } else {
      reply = { error: `unknown command ${command.cmd}` };
    }
  } catch (e) {
    reply = { error: String(e && e.stack ? e.stack : e) };
  }
  process.stdout.write(`${JSON.stringify(reply)}\n`);
});
lines.on('close', () => {
  server.close();
  process.exit(0);
});
