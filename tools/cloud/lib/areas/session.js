'use strict';
// Session endpoints: /api/session, /api/login, /api/register, /api/logout.
const { HttpError, jsonBody } = require('../http');
const { emptyWorkspace } = require('../store');

const COOKIE = '__Host-vezivud_session';

function sessionCookie(token) {
  return `${COOKIE}=${token}; Path=/; Secure; HttpOnly; SameSite=Lax`;
}
function clearedCookie() {
  return `${COOKIE}=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0`;
}

function signedIn(store, session) {
  const account = [...store.accounts.values()].find((a) => a.id === session.accountId);
  return {
    status: 200,
    json: { authenticated: true, csrf: session.csrf, account_id: session.accountId, email: account ? account.email : '' },
    headers: { 'Set-Cookie': sessionCookie(session.token) },
  };
}

const routes = [
  {
    method: 'GET', path: /^\/api\/session$/, auth: false,
    handler(ctx) {
      if (!ctx.session) return { status: 200, json: { authenticated: false } };
      // The client takes the signed-in email from this reply when it restores a session.
      const reply = signedIn(ctx.store, ctx.session);
      return { status: 200, json: reply.json };
    },
  },
  {
    method: 'POST', path: /^\/api\/login$/, auth: false,
    handler(ctx) {
      const body = jsonBody(ctx);
      const account = ctx.store.verify(body.email, body.password);
      if (!account) throw new HttpError(401, 'The email or password is not right.');
      if (ctx.session) ctx.store.closeSession(ctx.session.token);
      return signedIn(ctx.store, ctx.store.openSession(account.id));
    },
  },
  {
    method: 'POST', path: /^\/api\/register$/, auth: false,
    handler(ctx) {
      const body = jsonBody(ctx);
      const email = typeof body.email === 'string' ? body.email.trim() : '';
      const password = typeof body.password === 'string' ? body.password : '';
      if (!email.includes('@')) throw new HttpError(400, 'Enter an email address.');
      if (password.length < 8) throw new HttpError(400, 'Choose a password of at least 8 characters.');
      if (ctx.store.accounts.has(email.toLowerCase())) throw new HttpError(409, 'An account with this email already exists.');
      const name = typeof body.name === 'string' && body.name.trim() ? body.name.trim() : 'Sylvarin';
      const account = ctx.store.addAccount(email, password, null, emptyWorkspace(name));
      return signedIn(ctx.store, ctx.store.openSession(account.id));
    },
  },
  {
    method: 'POST', path: /^\/api\/logout$/, auth: true,
    handler(ctx) {
      ctx.store.closeSession(ctx.session.token);
      return { status: 200, json: { ok: true }, headers: { 'Set-Cookie': clearedCookie() } };
    },
  },
];

module.exports = { routes, COOKIE };
