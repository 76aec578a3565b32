'use strict';
// The request pipeline: log, control endpoints, scripted faults, origin and
// session checks, then the route of one area.
const { readBody, HttpError, sendJson, parseCookies } = require('./http');
const { RequestLog } = require('./log');
const { Faults } = require('./faults');
const { Store } = require('./store');
const { seed } = require('./seed');
const session = require('./areas/session');
const workspace = require('./areas/workspace');
const control = require('./areas/control');
const logos = require('./areas/logos');
const native = require('./areas/native');
const mcp = require('./areas/mcp');
const chatfiles = require('./areas/chatfiles');
const organisation = require('./areas/organisation');
const executions = require('./areas/executions');
const skills = require('./areas/skills');
const chat = require('./areas/chat');
const tasks = require('./areas/tasks');
const preparations = require('./areas/preparations');
// Entity records, files, dossier, communications and connections.
const records = require('./areas/records');
// Calendar and meetings.
const calendar = require('./areas/calendar');
const meetings = require('./areas/meetings');
const mail = require('./areas/mail');
const mailboxes = require('./areas/mailboxes');
const linkedin = require('./areas/linkedin');

const ROUTES = [...session.routes, ...records.early, ...workspace.routes, ...organisation.routes, ...logos.routes, ...native.routes,
  ...executions.routes, ...skills.routes,
  ...chatfiles.routes,
  ...chat.routes,
  ...tasks.routes, ...preparations.routes,
  ...records.routes,
  ...calendar.routes, ...meetings.routes,
  ...mail.routes,
  ...mailboxes.routes, ...linkedin.routes];
// Paths that do not need the account header.
const NO_ACCOUNT_HEADER = new Set(['/api/session', '/api/login', '/api/register']);

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

class Service {
  constructor(options) {
    this.seedChoice = options.seed || 'demo';
    this.log = new RequestLog(options.log);
    this.faults = new Faults();
    this.held = [];
    this.reset();
  }

  reset() {
    this.store = new Store();
    tasks.resetDay();
    seed(this.store, this.seedChoice);
    this.faults.replace([]);
  }

  route(ctx) {
    for (const route of ROUTES) {
      const match = route.path.exec(ctx.path);
      if (!match) continue;
      if (route.method !== ctx.method) continue;
      if (route.auth) this.authorise(ctx);
      return route.handler(ctx, match);
    }
    if (ROUTES.some((r) => r.path.test(ctx.path))) throw new HttpError(405, 'This method is not allowed here.');
    throw new HttpError(404, 'Not found.');
  }

  authorise(ctx) {
    if (!ctx.session) throw new HttpError(401, 'Sign in again.');
    if (!NO_ACCOUNT_HEADER.has(ctx.path) && ctx.req.headers['x-vezivud-account'] !== ctx.session.accountId) {
      throw new HttpError(403, 'This request belongs to another account.');
    }
    if (ctx.method !== 'GET' && ctx.req.headers['x-csrf-token'] !== ctx.session.csrf) {
      throw new HttpError(403, 'The request could not be verified.');
    }
    ctx.workspace = this.store.workspace(ctx.session.accountId);
  }

  async handle(req, res) {
    let body;
    const url = new URL(req.url, 'https://stand-in.invalid');
    try {
      // A chat-file upload carries a whole file; a test's control may seed a
      // mail body past the service's own limits.
      body = await readBody(req, url.pathname.startsWith('/__control/') ? 128 * 1024 * 1024
        : chatfiles.handles(url.pathname) ? chatfiles.MAX_UPLOAD + 1024 : records.largeBody(url.pathname));
    } catch (e) {
      if (!res.headersSent) sendJson(res, e.status || 400, { error: e.message });
      return;
    }
    const ctx = {
      req, res, body, method: req.method, path: url.pathname, query: url.searchParams,
      service: this, store: this.store,
    };
    if (ctx.path.startsWith('/__control/')) return this.reply(ctx, () => control.handle(ctx));
    this.log.record(req, body);

    const fault = this.faults.take(ctx.method, ctx.path, mcp.facts(ctx.path, body));
    if (fault) {
      if (fault.hang) return;
      if (fault.stall_ms) await sleep(fault.stall_ms);
      if (req.socket.destroyed) return;
      if (fault.redirect) {
        res.writeHead(fault.status || 302, { Location: fault.redirect, 'Content-Length': 0 });
        return res.end();
      }
      if (fault.malformed) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end('{"clients": [');
      }
      if (fault.status) {
        const text = typeof fault.body === 'string' ? fault.body : JSON.stringify(fault.body || {});
        res.writeHead(fault.status, Object.assign({ 'Content-Type': 'application/json' }, fault.headers || {}));
        return res.end(text);
      }
    }
    // The MCP and token endpoints check their own bearer and refresh tokens.
    if (mcp.handles(ctx.path)) return mcp.serve(ctx, fault || {});
    // An upload's token is its only credential.
    if (chatfiles.handles(ctx.path) && !chatfiles.isComposerRequest(req)) return chatfiles.serve(ctx, fault);
    return this.reply(ctx, () => {
      const origin = `https://${req.headers.host}`;
      if (req.headers.origin !== origin) throw new HttpError(403, 'This origin is not allowed.');
      const cookies = parseCookies(req.headers.cookie);
      ctx.session = this.store.session(cookies[session.COOKIE]);
      return this.route(ctx);
    }, fault && fault.drop, fault && fault.hold);
  }

  // Sends every reply held by a {"hold": true} fault.
  releaseHeld() {
    for (const resume of this.held.splice(0)) resume();
  }

  reply(ctx, work, drop, hold) {
    const failure = (e) => {
      if (!(e instanceof HttpError)) {
        console.error(e);
        e = new HttpError(500, 'The service failed.');
      }
      return { status: e.status, json: Object.assign({ error: e.message }, e.extra) };
    };
    const send = (result) => {
      // The change is committed; the reply never leaves.
      if (drop) return ctx.req.socket.destroy();
      if (ctx.res.destroyed) return undefined;
      // A reply that is not JSON (a picture).
      if (result.raw) {
        ctx.res.writeHead(result.status, Object.assign({
          'Content-Type': result.contentType, 'Content-Length': result.raw.length, 'Cache-Control': 'no-store',
        }, result.headers || {}));
        return ctx.res.end(result.raw);
      }
      return sendJson(ctx.res, result.status, result.json, result.headers);
    };
    let result;
    try {
      result = work();
    } catch (e) {
      result = failure(e);
    }
    // A route may answer later (a held logo), and a fault may hold the reply
    // it has already worked out until the test releases it.
    const later = Boolean(result && typeof result.then === 'function');
    if (hold || later) {
      // A held reply is the one worked out now: later changes do not reach it.
      const freeze = (r) => (r && r.json !== undefined ? Object.assign({}, r, { json: JSON.parse(JSON.stringify(r.json)) }) : r);
      const wait = (r) => (hold ? new Promise((resume) => this.held.push(resume)).then(() => r) : r);
      return Promise.resolve(result).then((r) => wait(hold ? freeze(r) : r)).then(send, (e) => send(failure(e)));
    }
    return send(result);
  }
}

module.exports = { Service };
