'use strict';
// Chat files that the local agent publishes from its workspace: the host-only
// MCP tool vezivud_prepare_chat_file, which answers either the record of a
// file already uploaded or a one-time upload target on this origin, and the
// upload itself, PUT /api/chat-files/<execution id>/<file id>, which checks
// the upload token, the content type, the size and the digest and answers
// 201 {"file": record}.
//
// The executions a chat file belongs to come from `lookupExecution`. Until
// the stand-in keeps its executions in an area of their own, a minimal
// registry lives here (controls under /__control/chatfiles/executions/<id>,
// with vezivud_task_status reading it); useExecutions() hands the lookup to
// that area, which then serves vezivud_task_status itself.
const crypto = require('crypto');
const { HttpError, jsonBody } = require('../http');
const { randomUuid } = require('../ids');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const SHA256 = /^[0-9a-f]{64}$/;
const UPLOAD_PATH = /^\/api\/chat-files\/([^/]+)\/([^/]+)$/;
// The largest file an agent may publish, with room for nothing else.
const MAX_UPLOAD = 52428800;

let tokenPrefix = 'vzcf_';
function setTokenPrefix(prefix) {
  if (typeof prefix !== 'string' || prefix.length !== 5) throw new Error('the chat-file token prefix has five characters');
  tokenPrefix = prefix;
}

const DEFAULT_SETTINGS = {
  // The upload target handed out: a template with {origin}, {id} and
  // {file_id}, and the headers (values may use {token}); null: the real ones.
  upload_url: null,
  upload_headers: null,
  // How the upload is answered once it is accepted.
  upload_status: 201,
  upload_content_type: 'application/json',
  upload_pad_bytes: 0, // pads the reply body with a "padding" member
  upload_chunked: false, // the reply announces no length
  record_overrides: {}, // members replaced in the answered record (not in the stored one)
  record_omit: [], // members left out of the answered record
  composer_overrides: {}, // members replaced in the records answered to the owner's uploads
};

function executionTool(name, description, properties, required) {
  return {
    name,
    description,
    inputSchema: {
      type: 'object',
      properties: Object.assign({ id: { type: 'string' }, lease: { type: 'string' } }, properties),
      required: ['id', 'lease', ...required],
    },
    securitySchemes: [{ type: 'oauth2', scopes: ['vezivud:execute'] }],
  };
}

const PREPARE = executionTool('vezivud_prepare_chat_file',
  'Prepares one file of a running execution for its chat: the stored record, or where to upload it.', {
    file_id: { type: 'string' }, name: { type: 'string' }, message: { type: 'string' },
    size: { type: 'integer' }, sha256: { type: 'string' },
  }, ['file_id', 'name', 'message', 'size', 'sha256']);

const STATUS = executionTool('vezivud_task_status', 'The state of a running execution and its pending owner message.',
  {}, []);
STATUS.annotations = { readOnlyHint: true };

class ChatFileState {
  constructor() {
    this.settings = JSON.parse(JSON.stringify(DEFAULT_SETTINGS));
    this.executions = new Map(); // id -> {id, lease, state, message}
    this.files = new Map(); // "<id>/<file_id>" -> {intent, token, record}
    this.uploads = []; // every PUT that reached the upload route
    this.prepares = []; // the arguments of every vezivud_prepare_chat_file call
    this.composer = new Map(); // "<account>/<work_id>/<id>" -> the record of an owner's upload
    this.composerUploads = []; // every owner upload that reached the route, parsed
  }
}

function state(store) {
  if (!store.chatfiles) store.chatfiles = new ChatFileState();
  return store.chatfiles;
}

let externalLookup = null;
let externalCreate = null;
function useExecutions(lookup, create) {
  externalLookup = lookup;
  externalCreate = create || null;
}
function lookupExecution(store, id) {
  if (externalLookup) return externalLookup(store, id);
  return state(store).executions.get(String(id).toLowerCase()) || null;
}

function toolResult(value) {
  return { content: [{ type: 'text', text: JSON.stringify(value) }], structuredContent: value };
}
function toolError(text) { return { isError: true, content: [{ type: 'text', text }] }; }

function runningExecution(store, args) {
  const execution = lookupExecution(store, args.id);
  if (!execution || typeof args.lease !== 'string' || args.lease.toLowerCase() !== String(execution.lease).toLowerCase()) {
    return null;
  }
  return execution;
}

function taskStatus(store, args) {
  const execution = runningExecution(store, args || {});
  if (!execution) return toolError('This execution lease is no longer valid.');
  const reply = { id: execution.id, state: execution.state };
  if (execution.message !== undefined && execution.message !== null) reply.message = execution.message;
  return toolResult(reply);
}

function fill(template, values) {
  return template.replace(/\{(origin|id|file_id|token|port)\}/g, (_, key) => String(values[key]));
}

function prepare(ctx, args) {
  const s = state(ctx.store);
  s.prepares.push(JSON.parse(JSON.stringify(args || {})));
  const a = args || {};
  const execution = runningExecution(ctx.store, a);
  if (!execution) return toolError('This execution lease is no longer valid.');
  if (execution.state !== 'running') return toolError('This execution is not running.');
  const intact = typeof a.file_id === 'string' && /^[0-9a-f-]{36}$/.test(a.file_id) && UUID.test(a.file_id) &&
    typeof a.name === 'string' && a.name.length > 0 && typeof a.message === 'string' &&
    Number.isInteger(a.size) && a.size > 0 && a.size <= MAX_UPLOAD && typeof a.sha256 === 'string' && SHA256.test(a.sha256);
  if (!intact) return toolError('The chat file is not valid.');
  const key = `${execution.id}/${a.file_id}`;
  const intent = { file_id: a.file_id, name: a.name, message: a.message, size: a.size, sha256: a.sha256 };
  let entry = s.files.get(key);
  if (entry && JSON.stringify(entry.intent) !== JSON.stringify(intent)) {
    return toolError('This file id belongs to another file.');
  }
  if (entry && entry.record) return toolResult({ published: true, file: entry.record });
  if (!entry) {
    entry = { intent, token: tokenPrefix + crypto.randomBytes(32).toString('base64url'), record: null, execution: execution.id };
    s.files.set(key, entry);
  }
  const host = ctx.req.headers.host;
  const values = {
    origin: `https://${host}`, id: a.id, file_id: a.file_id, token: entry.token, port: host.split(':').pop(),
  };
  const url = s.settings.upload_url ? fill(s.settings.upload_url, values) : `${values.origin}/api/chat-files/${a.id}/${a.file_id}`;
  let headers = { Authorization: `Bearer ${entry.token}`, 'Content-Type': 'application/octet-stream' };
  if (s.settings.upload_headers) {
    headers = {};
    for (const [name, value] of Object.entries(s.settings.upload_headers)) {
      headers[name] = typeof value === 'string' ? fill(value, values) : value;
    }
  }
  return toolResult({ published: false, upload_url: url, upload_headers: headers });
}

// vezivud_task_status is served here only while the registry is this area's.
function definitions() { return externalLookup ? [PREPARE] : [STATUS, PREPARE]; }
function handlesTool(name) { return definitions().some((t) => t.name === name); }
function callTool(ctx, name, args) {
  if (name === STATUS.name) return taskStatus(ctx.store, args);
  return prepare(ctx, args);
}

function handles(path) { return UPLOAD_PATH.test(path); }

function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

function answer(ctx, status, value, contentType, chunked) {
  const body = Buffer.from(JSON.stringify(value));
  const headers = { 'Content-Type': contentType, 'Cache-Control': 'no-store' };
  if (!chunked) headers['Content-Length'] = body.length;
  ctx.res.writeHead(status, headers);
  if (!chunked) return ctx.res.end(body);
  // In pieces, so the client sees the body grow.
  for (let offset = 0; offset < body.length; offset += 8192) ctx.res.write(body.subarray(offset, offset + 8192));
  return ctx.res.end();
}

// PUT /api/chat-files/<id>/<file_id>: the upload token is the only
// credential; no cookie, CSRF token or Origin is involved.
function serve(ctx, fault) {
  const s = state(ctx.store);
  const [, id, fileId] = UPLOAD_PATH.exec(ctx.path);
  const entry = s.files.get(`${String(id).toLowerCase()}/${fileId}`);
  const upload = {
    id, file_id: fileId, size: ctx.body.length,
    sha256: crypto.createHash('sha256').update(ctx.body).digest('hex'),
    content_type: ctx.req.headers['content-type'] || null,
    accept: ctx.req.headers.accept || null,
    authorized: Boolean(entry) && ctx.req.headers.authorization === `Bearer ${entry.token}`,
    query: ctx.query.toString(),
  };
  s.uploads.push(upload);
  const refuse = (status, error) => answer(ctx, status, { error }, 'application/json');
  if (ctx.method !== 'PUT') return refuse(405, 'This method is not allowed here.');
  if (!entry) return refuse(404, 'Not found.');
  if (!upload.authorized) return refuse(401, 'The upload token is not valid.');
  if (upload.content_type !== 'application/octet-stream') return refuse(415, 'The upload must be application/octet-stream.');
  if (upload.size !== entry.intent.size) return refuse(400, 'The upload does not have the prepared size.');
  if (upload.sha256 !== entry.intent.sha256) return refuse(400, 'The upload does not have the prepared digest.');
  if (!entry.record) {
    // The preview and download routes of the records area serve these bytes.
    entry.bytes = Buffer.from(ctx.body);
    entry.record = {
      id: entry.intent.file_id,
      work_id: entry.execution,
      message_id: randomUuid(),
      name: entry.intent.name,
      extension: extensionOf(entry.intent.name),
      size: entry.intent.size,
      sha256: entry.intent.sha256,
      kind: 'file',
      created_at: new Date().toISOString(),
    };
  }
  // {"drop": true}: the file is stored, the answer never leaves.
  if (fault && fault.drop) return ctx.req.socket.destroy();
  const reply = { file: Object.assign({}, entry.record, s.settings.record_overrides || {}) };
  for (const key of s.settings.record_omit || []) delete reply.file[key];
  if (Number.isInteger(s.settings.upload_pad_bytes) && s.settings.upload_pad_bytes > 0) {
    reply.padding = 'x'.repeat(s.settings.upload_pad_bytes);
  }
  const send = () => {
    if (ctx.res.destroyed) return undefined;
    return answer(ctx, s.settings.upload_status, reply, s.settings.upload_content_type, s.settings.upload_chunked);
  };
  // {"hold": true}: the file is stored, the answer waits for /__control/release.
  if (fault && fault.hold) return new Promise((resume) => ctx.service.held.push(resume)).then(send);
  return send();
}

// The composer's own chat files: the owner's client uploads each staged file
// before it posts the message (PUT /api/chat-files/<work_id>/<id>, multipart
// with one part "file") and deletes one the owner removed (DELETE on the same
// path). These run behind the session like every other owner request; the
// agent's uploads above carry a bearer token instead. A repeated PUT of the
// same id with the same bytes answers the stored record again (a client whose
// reply was lost retries it); other bytes under a known id answer 409.
const COMPOSER_PATH = /^\/api\/chat-files\/([^/]+)\/([^/]+)$/;

function isComposerRequest(req) {
  if (req.headers.authorization) return false;
  return req.method === 'DELETE' || /^multipart\/form-data/i.test(req.headers['content-type'] || '');
}

// The one part of an upload, checked against the exact layout the client
// writes; null for anything else.
function parseUpload(contentType, body) {
  const match = /^multipart\/form-data; boundary=([!-~]{1,200})$/.exec(contentType || '');
  if (!match) return null;
  const boundary = match[1];
  const opening = Buffer.from(`--${boundary}\r\n`);
  const closing = Buffer.from(`\r\n--${boundary}--\r\n`);
  if (body.length < opening.length + closing.length) return null;
  if (!body.subarray(0, opening.length).equals(opening)) return null;
  if (!body.subarray(body.length - closing.length).equals(closing)) return null;
  const headerEnd = body.indexOf('\r\n\r\n', opening.length);
  if (headerEnd < 0) return null;
  const headers = body.subarray(opening.length, headerEnd).toString('utf8').split('\r\n');
  if (headers.length !== 2) return null;
  const disposition = /^Content-Disposition: form-data; name="file"; filename="([^"\x00-\x1f\x7f]*)"$/.exec(headers[0]);
  if (!disposition || headers[1] !== 'Content-Type: application/octet-stream') return null;
  const content = body.subarray(headerEnd + 4, body.length - closing.length);
  // The boundary must not occur inside the content.
  if (content.indexOf(`\r\n--${boundary}`) >= 0) return null;
  return { boundary, name: disposition[1], content };
}

function composerKey(accountId, workId, id) { return `${accountId}/${workId}/${id}`; }

function composerPut(ctx, match) {
  const s = state(ctx.store);
  const workId = match[1];
  const id = match[2];
  if (!UUID.test(workId) || !UUID.test(id)) throw new HttpError(400, 'A chat file needs a work id and a file id.');
  const upload = parseUpload(ctx.req.headers['content-type'], ctx.body);
  if (!upload) throw new HttpError(400, 'The upload must be one multipart file part.');
  if (upload.content.length < 1 || upload.content.length > MAX_UPLOAD) throw new HttpError(413, 'The file is too large.');
  const sha256 = crypto.createHash('sha256').update(upload.content).digest('hex');
  const key = composerKey(ctx.session.accountId, workId.toLowerCase(), id.toLowerCase());
  s.composerUploads.push({ work_id: workId, id, name: upload.name, boundary: upload.boundary, size: upload.content.length, sha256 });
  const known = s.composer.get(key);
  if (known) {
    if (known.sha256 !== sha256 || known.size !== upload.content.length) {
      throw new HttpError(409, 'This file id belongs to another file.');
    }
    return { status: 200, json: { file: Object.assign({}, known, s.settings.composer_overrides || {}) } };
  }
  const record = {
    id: id.toLowerCase(),
    work_id: workId.toLowerCase(),
    name: upload.name,
    extension: extensionOf(upload.name),
    size: upload.content.length,
    sha256,
    kind: 'file',
    created_at: new Date().toISOString(),
  };
  // Kept out of every answer; the records area serves them for previews.
  Object.defineProperty(record, 'bytes', { value: Buffer.from(upload.content), enumerable: false });
  s.composer.set(key, record);
  return { status: 201, json: { file: Object.assign({}, record, s.settings.composer_overrides || {}) } };
}

function composerDelete(ctx, match) {
  const s = state(ctx.store);
  const key = composerKey(ctx.session.accountId, match[1].toLowerCase(), match[2].toLowerCase());
  if (!s.composer.has(key)) throw new HttpError(404, 'Not found.');
  s.composer.delete(key);
  return { status: 200, json: { deleted: true } };
}

// The composer files of one work id (a conversation), oldest first: the
// chat area attaches those a message names.
function composerFiles(store, accountId, workId) {
  const prefix = `${accountId}/${String(workId).toLowerCase()}/`;
  return [...state(store).composer.entries()].filter(([key]) => key.startsWith(prefix)).map(([, record]) => record);
}

const routes = [
  { method: 'PUT', path: COMPOSER_PATH, auth: true, handler: composerPut },
  { method: 'DELETE', path: COMPOSER_PATH, auth: true, handler: composerDelete },
];

// Test controls under /__control/chatfiles.
function control(ctx) {
  const { method, path } = ctx;
  const s = state(ctx.store);
  if (method === 'GET' && path === '/__control/chatfiles') {
    const files = [...s.files.entries()].map(([key, e]) => ({ key, intent: e.intent, record: e.record }));
    const composer = [...s.composer.values()];
    return { status: 200, json: { uploads: s.uploads, prepares: s.prepares, files, composer, composer_uploads: s.composerUploads } };
  }
  if (method === 'PUT' && path === '/__control/chatfiles/settings') {
    Object.assign(s.settings, jsonBody(ctx));
    return { status: 200, json: { settings: s.settings } };
  }
  const execution = /^\/__control\/chatfiles\/executions\/([^/]+)$/.exec(path);
  if (execution && method === 'PUT') {
    const body = jsonBody(ctx);
    const id = execution[1].toLowerCase();
    if (!UUID.test(id) || typeof body.lease !== 'string') throw new HttpError(400, 'An execution needs a UUID and a lease.');
    if (externalCreate) return { status: 200, json: { execution: externalCreate(ctx.store, id, body) } };
    const record = { id, lease: body.lease, state: body.state || 'running' };
    if ('message' in body) record.message = body.message;
    s.executions.set(id, record);
    return { status: 200, json: { execution: record } };
  }
  throw new HttpError(404, 'No such control endpoint.');
}

module.exports = {
  routes, isComposerRequest, composerFiles, parseUpload,
  definitions, handlesTool, callTool, handles, serve, control, state, setTokenPrefix, useExecutions, lookupExecution,
  MAX_UPLOAD,
};
