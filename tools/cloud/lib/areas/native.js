'use strict';
// The local agent's side of the service: grant minting for the MCP endpoint
// (POST /api/native/connection), the local worker records with their
// heartbeat (/api/native/workers/<id>), and the connection's admission
// (/api/native/connections/<id>/admission). The grants minted here are what
// /mcp and /oauth/token (mcp.js) accept.
const crypto = require('crypto');
const { HttpError, jsonBody } = require('../http');
const { randomUuid } = require('../ids');

const REQUIRED_SCOPES = ['vezivud:read', 'vezivud:write', 'vezivud:execute', 'vezivud:manage'];
const OPTIONAL_SCOPES = ['vezivud:mail:read', 'vezivud:calendar:read'];
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

function isUuid(value) { return typeof value === 'string' && UUID.test(value); }
function opaqueToken() { return crypto.randomBytes(32).toString('base64url'); }

const DEFAULT_SETTINGS = {
  expires_in: 900, // lifetime of minted and refreshed access tokens, seconds
  scope: null, // a scope text that replaces the one a minting would grant
  page_size: 50, // tools per tools/list page
  heartbeat_enabled: 'true', // how a heartbeat reply spells an enabled worker: 'true' or '1'
  admission_busy: false,
  admission_replies: [], // scripted admission replies, used up one per request
};

// The grants, connections and workers of one store (so a reset of the store
// forgets them).
class NativeState {
  constructor() {
    this.settings = Object.assign({}, DEFAULT_SETTINGS);
    this.connections = new Map(); // connection id -> {id, accountId, email, installation, clientId, scopes}
    this.access = new Map(); // access token -> {connectionId, expiresAt}
    this.refresh = new Map(); // refresh token -> {connectionId, used}
    this.workers = new Map(); // worker id -> record
    this.puts = new Map(); // request id -> the reply it got
  }

  // A new access and refresh token pair for the connection.
  issue(connection) {
    const lifetime = Number.isInteger(this.settings.expires_in) ? this.settings.expires_in : 900;
    const access = opaqueToken();
    const refresh = opaqueToken();
    this.access.set(access, { connectionId: connection.id, expiresAt: Date.now() + Math.max(lifetime, 1) * 1000 });
    this.refresh.set(refresh, { connectionId: connection.id, used: false });
    return { access, refresh, lifetime };
  }

  // The connection of a live access token, or null.
  grantFor(accessToken) {
    const record = this.access.get(accessToken);
    if (!record || record.expiresAt <= Date.now()) return null;
    return this.connections.get(record.connectionId) || null;
  }
}

function state(store) {
  if (!store.native) store.native = new NativeState();
  return store.native;
}

function accountEmail(store, accountId) {
  const account = [...store.accounts.values()].find((a) => a.id === accountId);
  return account ? account.email : '';
}

function workerView(worker, enabledForm) {
  const enabled = enabledForm === '1' ? (worker.enabled ? 1 : 0) : worker.enabled;
  return {
    id: worker.id, revision: worker.revision, grant_id: worker.grant_id, enabled, sequence: worker.sequence,
  };
}

function ownWorker(ctx, id) {
  if (!isUuid(id)) throw new HttpError(400, 'The worker id is not valid.');
  const worker = state(ctx.store).workers.get(id);
  if (worker && worker.accountId && worker.accountId !== ctx.session.accountId) {
    throw new HttpError(404, 'Not found.');
  }
  return worker || null;
}

function mint(ctx) {
  const body = jsonBody(ctx);
  if (!isUuid(body.installation)) throw new HttpError(400, 'The installation is not valid.');
  const extra = body.additional_scopes === undefined ? [] : body.additional_scopes;
  if (!Array.isArray(extra) || extra.some((s) => !OPTIONAL_SCOPES.includes(s))) {
    throw new HttpError(400, 'These scopes cannot be granted.');
  }
  const s = state(ctx.store);
  const scopes = typeof s.settings.scope === 'string'
    ? s.settings.scope.split(' ').filter(Boolean)
    : [...REQUIRED_SCOPES, ...OPTIONAL_SCOPES.filter((o) => extra.includes(o))];
  const connection = {
    id: randomUuid(),
    accountId: ctx.session.accountId,
    email: accountEmail(ctx.store, ctx.session.accountId),
    installation: body.installation,
    clientId: randomUuid(),
    scopes,
  };
  s.connections.set(connection.id, connection);
  const tokens = s.issue(connection);
  return {
    status: 200,
    json: {
      protocol: 1,
      token_type: 'Bearer',
      client_id: connection.clientId,
      connection_id: connection.id,
      access_token: tokens.access,
      refresh_token: tokens.refresh,
      expires_in: tokens.lifetime,
      scope: scopes.join(' '),
      email: connection.email,
    },
  };
}

function readWorker(ctx, match) {
  const worker = ownWorker(ctx, match[1]);
  if (!worker) return { status: 200, json: {} };
  return { status: 200, json: { worker: workerView(worker, 'true') } };
}

function putWorker(ctx, match) {
  const id = match[1];
  const existing = ownWorker(ctx, id);
  const body = jsonBody(ctx);
  const s = state(ctx.store);
  if (!isUuid(body.request_id)) throw new HttpError(400, 'The request id is not valid.');
  if (s.puts.has(body.request_id)) return s.puts.get(body.request_id);
  const connection = s.connections.get(body.connection_id);
  if (!connection || connection.accountId !== ctx.session.accountId) {
    throw new HttpError(400, 'This connection is not valid.');
  }
  if (!Number.isInteger(body.revision) || typeof body.enabled !== 'boolean') {
    throw new HttpError(400, 'The worker change is not valid.');
  }
  const worker = existing || {
    id, accountId: ctx.session.accountId, revision: 0, grant_id: null, enabled: false, sequence: 0,
  };
  if (body.revision !== worker.revision) throw new HttpError(409, 'The local worker changed.');
  worker.revision += 1;
  worker.grant_id = body.connection_id;
  worker.enabled = body.enabled;
  worker.beatAt = Date.now();
  s.workers.set(id, worker);
  const reply = { status: 200, json: { worker: workerView(worker, 'true') } };
  s.puts.set(body.request_id, reply);
  return reply;
}

function heartbeat(ctx, match) {
  const worker = ownWorker(ctx, match[1]);
  if (!worker) throw new HttpError(404, 'This local worker is not registered.');
  const body = jsonBody(ctx);
  if (!Number.isInteger(body.sequence) || !Number.isInteger(body.worker_revision)) {
    throw new HttpError(400, 'The heartbeat is not valid.');
  }
  const s = state(ctx.store);
  // A heartbeat for the current registration moves the sequence on; any other
  // one is answered with the record as it is, which tells the worker it
  // changed.
  if (worker.enabled && worker.grant_id === body.connection_id && worker.revision === body.worker_revision) {
    if (body.sequence <= worker.sequence) throw new HttpError(409, 'This heartbeat is out of order.');
    worker.sequence = body.sequence;
    worker.beatAt = Date.now();
  }
  return { status: 200, json: { worker: workerView(worker, s.settings.heartbeat_enabled) } };
}

function admission(ctx, match) {
  const connection = state(ctx.store).connections.get(match[1]);
  if (!connection || connection.accountId !== ctx.session.accountId) throw new HttpError(404, 'Not found.');
  const s = state(ctx.store);
  const scripted = Array.isArray(s.settings.admission_replies) ? s.settings.admission_replies.shift() : undefined;
  if (scripted !== undefined) return { status: 200, json: scripted };
  return { status: 200, json: { protocol: 1, busy: Boolean(s.settings.admission_busy) } };
}

const routes = [
  { method: 'POST', path: /^\/api\/native\/connection$/, auth: true, handler: mint },
  { method: 'GET', path: /^\/api\/native\/workers\/([^/]+)$/, auth: true, handler: readWorker },
  { method: 'PUT', path: /^\/api\/native\/workers\/([^/]+)$/, auth: true, handler: putWorker },
  { method: 'POST', path: /^\/api\/native\/workers\/([^/]+)\/heartbeat$/, auth: true, handler: heartbeat },
  { method: 'GET', path: /^\/api\/native\/connections\/([^/]+)\/admission$/, auth: true, handler: admission },
];

// Test controls under /__control/native/.
function control(ctx) {
  const s = state(ctx.store);
  const { method, path } = ctx;
  if (method === 'GET' && path === '/__control/native') {
    return {
      status: 200,
      json: {
        settings: s.settings,
        connections: [...s.connections.values()],
        workers: [...s.workers.values()],
        refresh_tokens: [...s.refresh.values()],
      },
    };
  }
  if (method === 'PUT' && path === '/__control/native/settings') {
    const body = jsonBody(ctx);
    for (const key of Object.keys(DEFAULT_SETTINGS)) if (key in body) s.settings[key] = body[key];
    return { status: 200, json: { settings: s.settings } };
  }
  if (method === 'POST' && path === '/__control/native/expire-access-tokens') {
    for (const record of s.access.values()) record.expiresAt = 0;
    return { status: 200, json: { ok: true } };
  }
  const worker = /^\/__control\/native\/workers\/([^/]+)$/.exec(path);
  if (method === 'PUT' && worker) {
    const body = jsonBody(ctx);
    const record = s.workers.get(worker[1]) || {
      id: worker[1], accountId: null, revision: 0, grant_id: null, enabled: false, sequence: 0,
    };
    for (const key of ['revision', 'grant_id', 'enabled', 'sequence']) if (key in body) record[key] = body[key];
    if ('account_id' in body) record.accountId = body.account_id;
    s.workers.set(worker[1], record);
    return { status: 200, json: { worker: record } };
  }
  throw new HttpError(404, 'No such control endpoint.');
}

module.exports = { routes, control, state, REQUIRED_SCOPES, OPTIONAL_SCOPES };
