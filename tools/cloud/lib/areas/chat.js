'use strict';
// The owner's conversations. A conversation is an execution of the
// executions area (one store, so the local worker claims what the owner
// sends) with a `chat` block of its own: task, title and pin with their
// revisions, schedule, events, results, files, mail drafts and the native
// record of a conversation run by a local worker. Events, the run's reports
// and its answer share the conversation's one sequence (`seq`) in the order
// they came; the answer of a turn is the job's `result` (the page's
// `result_seq` its place) until the owner's next message keeps it among the
// `results` with its own time and place.
//
// Routes:
//   GET    /api/agents/history?before&limit&sidebar   the list, newest first
//   GET    /api/agents/<id>[?conversation=1&history_after&reports_after&reports_plan]
//   GET    /api/native/agents/<id>                    the native record (404 without)
//   PATCH  /api/agents/<id>/pin                       {pinned, revision}
//   DELETE /api/agents/<id>                           {confirm, revision, title_revision}
//   POST   /api/native/agents                         a new conversation for a local worker
//   POST   /api/agents                                a new conversation (older clients)
//   POST   /api/agents/<id>/control                   {action: "message"} (terminate: executions area)
//   POST   /api/agents/<work_id>/answer               the owner's answer to the open question
//   POST   /api/native/agents/<id>/control            {action: "message"} resume, {action: "adopt"}
// Every message is idempotent on its receipt key (request_id, message_id, or
// the new conversation's id): a repeat is answered with the first reply and
// changes nothing. A deleted conversation keeps a tombstone, so a repeated
// DELETE with the same confirm is answered {"deleted": true}.
//
// Controls (tests and development), under /__control/chat/:
//   GET    /__control/chat                            conversations, tombstones, receipts
//   PUT    /__control/chat/settings                   {page_size, history_page_size, repeat_cursor}
//   PUT    /__control/chat/conversations/<id>         create or replace (fields as in the seed)
//   PATCH  /__control/chat/conversations/<id>         {state, title, question, native: {...}, ...}
//   GET    /__control/chat/conversations/<id>         everything kept for it
//   POST   /__control/chat/conversations/<id>/events  {kind, source, text} agent output
//   POST   /__control/chat/conversations/<id>/results {text}
const crypto = require('crypto');
const { HttpError, jsonBody } = require('../http');
const { encodeCursor } = require('../paging');
const executions = require('./executions');
const chatfiles = require('./chatfiles');
const meetings = require('./meetings');
const { DEMO_ACCOUNT } = require('../demo-account');

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const FINAL = new Set(['completed', 'failed', 'terminated']);
// repeat_cursor: the history answers every page with the first page's cursor
// (a service that loops), for the reader's loop check.
const DEFAULT_SETTINGS = { page_size: 100, history_page_size: 100, repeat_cursor: false };

function isUuid(value) { return typeof value === 'string' && UUID.test(value); }
function now() { return Math.floor(Date.now() / 1000); }

function chatState(store) {
  if (!store.chat) {
    store.chat = {
      settings: Object.assign({}, DEFAULT_SETTINGS),
      tombstones: new Map(), // id -> {account, confirm}
      receipts: new Map(), // receipt key -> {path, reply}
      posts: [], // every message POST that reached a route, with its body
    };
  }
  return store.chat;
}

// The chat block of an execution record, made on first use.
function chatOf(record) {
  if (!record.chat) {
    record.chat = {
      task: '', created_at: Math.floor(record.created / 1000), title_revision: 0, navigation_revision: 0,
      pinned: false, schedule: null, events: [], results: [], files: [], mail_drafts: [], mail_sending: {},
      native: null, varrow_id: null, seq: 0, updated_at: now(),
    };
  }
  return record.chat;
}

function conversations(store, account) {
  return [...executions.records(store).values()].filter((r) => r.chat && (!r.account || r.account === account));
}

function find(ctx, id) {
  const record = executions.lookup(ctx.store, decodeURIComponent(id));
  if (!record || !record.chat || (record.account && record.account !== ctx.session.accountId)) return null;
  return record;
}

function mustFind(ctx, id) {
  const record = find(ctx, id);
  if (!record) throw new HttpError(404, 'This conversation does not exist.');
  return record;
}

const STATES = new Set(['queued', 'running', 'stopping', 'completed', 'failed', 'terminated']);
function stateOf(record) { return STATES.has(record.state) ? record.state : 'queued'; }

// The text the executions area saved as the run's answer, if any.
function resultText(record) {
  const r = record.result;
  if (r && typeof r === 'object') {
    for (const key of ['result', 'text', 'message']) if (typeof r[key] === 'string') return r[key];
  }
  if (typeof r === 'string') return r;
  const completion = (record.completions || []).slice(-1)[0];
  if (completion && typeof completion.result === 'string') return completion.result;
  return '';
}

function titleOf(record) {
  const c = chatOf(record);
  if (typeof record.title === 'string' && record.title) return record.title;
  if (record.titles && record.titles.length) return record.titles[record.titles.length - 1];
  return c.title || '';
}

function row(record) {
  const c = chatOf(record);
  const out = {
    id: record.id, title: titleOf(record), state: stateOf(record), pinned: c.pinned,
    navigation_revision: c.navigation_revision, title_revision: c.title_revision, created_at: c.created_at,
  };
  if (c.schedule) out.schedule = c.schedule;
  return out;
}

function job(record) {
  const c = chatOf(record);
  const out = Object.assign(row(record), { task: c.task, result: resultText(record), updated_at: c.updated_at });
  if (c.schedule) out.schedule = c.schedule;
  return out;
}

// What the run reported and answered since the conversation last looked,
// taken in the order it came. Each report (kept by the executions area for
// the run) becomes an event of the conversation for good: a later turn does
// not take it back, so a page once read holds what it held. The answer is
// stamped once with its own time and its place in the conversation's
// sequence; it is the job's result until the owner's next message keeps it
// among the results with the same stamp.
function settle(record) {
  const c = chatOf(record);
  const reports = record.progress || [];
  for (let i = c.reports_taken || 0; i < reports.length; i++) {
    const p = reports[i];
    if (typeof p.text !== 'string' || !p.text) continue;
    pushEvent(record, 'progress', 'codex', p.text, p.at || now());
  }
  c.reports_taken = reports.length;
  const text = resultText(record);
  if (!text) {
    c.answer = null;
  } else if (!c.answer || c.answer.text !== text) {
    c.seq += 1;
    const at = record.answered_at || now();
    c.answer = { text, created_at: at, result_seq: c.seq };
    c.updated_at = Math.max(c.updated_at, at);
  }
}

function events(record) {
  settle(record);
  return chatOf(record).events.slice();
}

function offsetOf(text, key) {
  if (text === null || text === undefined || text === '') return 0;
  let value;
  try {
    value = key ? JSON.parse(text)[key] : Number(text);
  } catch (e) {
    throw new HttpError(400, 'The page cursor is not valid.');
  }
  if (!Number.isInteger(value) || value < 0) throw new HttpError(400, 'The page cursor is not valid.');
  return value;
}

function readConversation(ctx, match) {
  const record = mustFind(ctx, match[1]);
  settle(record);
  const c = chatOf(record);
  const size = chatState(ctx.store).settings.page_size;
  const all = events(record);
  const from = offsetOf(ctx.query.get('history_after'), 'events');
  const reportsFrom = offsetOf(ctx.query.get('reports_after'));
  const page = all.slice(from, from + size);
  const results = c.results.slice(reportsFrom, reportsFrom + size);
  const json = {
    job: job(record),
    events: page,
    results,
    files: c.files,
    mail_drafts: c.mail_drafts,
    mail_sending: c.mail_sending,
    history_more: from + size < all.length,
    history_cursors: { events: Math.min(from + size, all.length) },
    reports_more: reportsFrom + size < c.results.length,
    reports_cursor: Math.min(reportsFrom + size, c.results.length),
  };
  if (c.answer) json.result_seq = c.answer.result_seq;
  const q = executions.question(record);
  if (q) json.question = q;
  return { status: 200, json };
}

// The native record and the answer share their paths with the meeting work;
// an id of a proposal or a booking is that area's.
function isMeetingWork(ctx, match) {
  return meetings.owns(ctx.store, match[1]);
}

function readNative(ctx, match) {
  if (isMeetingWork(ctx, match)) return meetings.nativeAgent(ctx, match);
  const record = mustFind(ctx, match[1]);
  const c = chatOf(record);
  if (!c.native) throw new HttpError(404, 'This conversation has no local record.');
  return { status: 200, json: Object.assign({ protocol: 1, receipts: [] }, c.native) };
}

function history(ctx) {
  const size = Math.min(Number.parseInt(ctx.query.get('limit') || '100', 10) || 100,
    chatState(ctx.store).settings.history_page_size);
  const rows = conversations(ctx.store, ctx.session.accountId)
    .sort((a, b) => chatOf(b).created_at - chatOf(a).created_at || (a.id < b.id ? 1 : -1))
    .map(row);
  let from = 0;
  const before = ctx.query.get('before');
  if (before) {
    try {
      from = JSON.parse(Buffer.from(before, 'base64url').toString('utf8')).o;
    } catch (e) { from = -1; }
    if (!Number.isInteger(from) || from < 0) throw new HttpError(400, 'The page cursor is not valid.');
  }
  const slice = rows.slice(from, from + size);
  const json = { jobs: slice };
  if (from + size < rows.length) json.next = encodeCursor(chatState(ctx.store).settings.repeat_cursor ? size : from + size);
  return { status: 200, json };
}

function pin(ctx, match) {
  const record = mustFind(ctx, match[1]);
  const c = chatOf(record);
  const body = jsonBody(ctx);
  if (typeof body.pinned !== 'boolean' || !Number.isInteger(body.revision)) {
    throw new HttpError(400, 'A pin names its state and revision.');
  }
  if (body.revision !== c.navigation_revision) throw new HttpError(409, 'This conversation changed. Reload it.');
  c.pinned = body.pinned;
  c.navigation_revision += 1;
  return { status: 200, json: { id: record.id, pinned: c.pinned, navigation_revision: c.navigation_revision } };
}

function remove(ctx, match) {
  const id = decodeURIComponent(match[1]).toLowerCase();
  const body = jsonBody(ctx);
  const s = chatState(ctx.store);
  const tomb = s.tombstones.get(id);
  if (tomb && tomb.account === ctx.session.accountId) {
    if (body.confirm === tomb.confirm) return { status: 200, json: { deleted: true } };
    throw new HttpError(409, 'This deletion could not be confirmed.');
  }
  const record = mustFind(ctx, match[1]);
  const c = chatOf(record);
  if (body.confirm !== record.id) throw new HttpError(409, 'This deletion could not be confirmed.');
  if (body.revision !== c.navigation_revision || body.title_revision !== c.title_revision) {
    throw new HttpError(409, 'This conversation changed. Reload it.');
  }
  if (!FINAL.has(stateOf(record))) throw new HttpError(409, 'Stop the task before deleting it.');
  executions.records(ctx.store).delete(record.id);
  s.tombstones.set(record.id, { account: ctx.session.accountId, confirm: body.confirm });
  return { status: 200, json: { deleted: true } };
}

// A repeat of an accepted message: the first reply, nothing new.
function repeated(ctx, key) {
  const s = chatState(ctx.store);
  const seen = s.receipts.get(key);
  if (!seen) return null;
  if (seen.path !== ctx.path || seen.account !== ctx.session.accountId) {
    throw new HttpError(409, 'This request id was used for another message.');
  }
  return seen.reply;
}

function remember(ctx, key, reply) {
  chatState(ctx.store).receipts.set(key, { path: ctx.path, account: ctx.session.accountId, reply });
  return reply;
}

function logPost(ctx, body) {
  chatState(ctx.store).posts.push({ path: ctx.path, body });
}

function pushEvent(record, kind, source, text, at) {
  const c = chatOf(record);
  c.seq += 1;
  c.updated_at = Math.max(c.updated_at, at);
  const event = { work_id: record.id, seq: c.seq, event_id: `e-${c.seq}`, kind, text, created_at: at };
  if (source) event.source = source;
  c.events.push(event);
  return event;
}

// An event after whatever the run reported or answered before it.
function appendEvent(record, kind, source, text) {
  settle(record);
  return pushEvent(record, kind, source, text, now());
}

function fileIds(body) {
  if (body.file_ids === undefined) return [];
  if (!Array.isArray(body.file_ids) || body.file_ids.some((f) => !isUuid(f))) {
    throw new HttpError(400, 'The files of a message are named by their ids.');
  }
  return body.file_ids;
}

// The worker of a local conversation: registered for the caller, on the named
// connection.
function checkWorker(ctx, body) {
  const native = require('./native');
  const worker = native.state(ctx.store).workers.get(body.worker_id);
  if (!worker || (worker.accountId && worker.accountId !== ctx.session.accountId)) {
    throw new HttpError(409, 'This local worker is not registered.');
  }
  if (worker.grant_id !== body.connection_id) throw new HttpError(409, 'This local worker is on another connection.');
  if (!Number.isInteger(body.worker_revision)) throw new HttpError(400, 'The worker revision is not valid.');
  return worker;
}

// The owner's next turn: the previous answer becomes history, the run is
// queued again for the claim.
function queueTurn(record, messageId, text, fileIdList) {
  const c = chatOf(record);
  settle(record);
  const answer = c.answer;
  if (answer) {
    c.results.push({ id: `${record.id}:turn-${c.results.length + 1}`, text: answer.text,
      created_at: answer.created_at, result_seq: answer.result_seq });
  }
  c.answer = null;
  record.result = null;
  record.answered_at = null;
  record.completions = [];
  record.progress = [];
  c.reports_taken = 0;
  record.lease = null;
  record.state = 'queued';
  record.question = null;
  record.context = Object.assign({}, record.context, {
    conversation_turn: { message_id: messageId, instruction: text, file_ids: fileIdList },
  });
  appendEvent(record, 'user', null, text);
}

function createConversation(ctx, body, native) {
  const store = ctx.store;
  if (!isUuid(body.id)) throw new HttpError(400, 'A conversation id is a UUID.');
  if (typeof body.task !== 'string' || !body.task.trim()) throw new HttpError(400, 'A conversation starts with a message.');
  const id = body.id.toLowerCase();
  const files = fileIds(body);
  if (executions.lookup(store, id) || chatState(store).tombstones.has(id)) {
    throw new HttpError(409, 'This conversation already exists.');
  }
  if (native) checkWorker(ctx, body);
  const record = executions.create(store, id, {
    account_id: ctx.session.accountId, kind: 'chat', state: 'queued', lease: null,
    context: { conversation_turn: { message_id: id, instruction: body.task, file_ids: files } },
  });
  record.state = 'queued';
  record.lease = null;
  const c = chatOf(record);
  c.task = body.task;
  c.title = body.task.slice(0, 60);
  c.varrow_id = typeof body.varrow_id === 'string' ? body.varrow_id : null;
  c.files = attachedFiles(ctx, id, files);
  if (native) {
    c.native = {
      protocol: 1, receipts: [], workflow: 'chat', legacy: false, connection_id: body.connection_id,
      native_worker_id: body.worker_id, can_transfer: true, revision: '1',
    };
  }
  return { status: 201, json: { job: job(record) } };
}

// The records of the composer's uploads a message names.
function attachedFiles(ctx, workId, ids) {
  const known = chatfiles.composerFiles(ctx.store, ctx.session.accountId, workId);
  return ids.map((id) => known.find((f) => f.id === id.toLowerCase()) || { id, work_id: workId });
}

function postNative(ctx) {
  const body = jsonBody(ctx);
  logPost(ctx, body);
  const key = typeof body.id === 'string' ? body.id.toLowerCase() : '';
  const seen = repeated(ctx, key);
  if (seen) return seen;
  return remember(ctx, key, createConversation(ctx, body, true));
}

function postLegacy(ctx) {
  const body = jsonBody(ctx);
  logPost(ctx, body);
  const key = typeof body.id === 'string' ? body.id.toLowerCase() : '';
  const seen = repeated(ctx, key);
  if (seen) return seen;
  return remember(ctx, key, createConversation(ctx, body, false));
}

function message(ctx, match) {
  const body = jsonBody(ctx);
  if (body.action === 'terminate') return executions.terminateRoute(ctx, match);
  logPost(ctx, body);
  if (body.action !== 'message') throw new HttpError(400, 'This action is not known.');
  if (!isUuid(body.message_id)) throw new HttpError(400, 'A message id is a UUID.');
  const seen = repeated(ctx, body.message_id);
  if (seen) return seen;
  const record = mustFind(ctx, match[1]);
  if (typeof body.message !== 'string' || !body.message) throw new HttpError(400, 'A message has a text.');
  const files = fileIds(body);
  if (FINAL.has(stateOf(record))) throw new HttpError(409, 'This conversation has ended.');
  if (stateOf(record) === 'running' || stateOf(record) === 'stopping') {
    record.messages.push({ message_id: body.message_id, message: body.message, files, acknowledged: false });
    appendEvent(record, 'user', null, body.message);
  } else {
    queueTurn(record, body.message_id, body.message, files);
  }
  chatOf(record).files.push(...attachedFiles(ctx, record.id, files));
  return remember(ctx, body.message_id, { status: 200, json: { job: job(record) } });
}

function answer(ctx, match) {
  if (isMeetingWork(ctx, match)) return meetings.answer(ctx, match);
  const body = jsonBody(ctx);
  logPost(ctx, body);
  if (!isUuid(body.message_id)) throw new HttpError(400, 'A message id is a UUID.');
  const seen = repeated(ctx, body.message_id);
  if (seen) return seen;
  const record = mustFind(ctx, match[1]);
  const q = executions.question(record);
  if (!q || body.question_id !== q.id || body.work_id !== q.work_id) {
    throw new HttpError(409, 'This question was already answered.');
  }
  if (typeof body.message !== 'string' || !body.message) throw new HttpError(400, 'An answer has a text.');
  queueTurn(record, body.message_id, body.message, []);
  return remember(ctx, body.message_id, { status: 200, json: { job: job(record) } });
}

const ADOPT_KEYS = ['action', 'connection_id', 'request_id', 'revision', 'worker_id', 'worker_revision'];

function nativeControl(ctx, match) {
  const body = jsonBody(ctx);
  logPost(ctx, body);
  if (!isUuid(body.request_id)) throw new HttpError(400, 'A request id is a UUID.');
  const seen = repeated(ctx, body.request_id);
  if (seen) return seen;
  const record = mustFind(ctx, match[1]);
  const c = chatOf(record);
  if (!c.native) throw new HttpError(404, 'This conversation has no local record.');
  if (body.revision !== c.native.revision) throw new HttpError(409, 'This conversation changed. Reload it.');
  if (c.native.can_transfer !== true) throw new HttpError(409, 'This conversation cannot move to this worker.');
  checkWorker(ctx, body);
  if (body.action === 'adopt') {
    if (Object.keys(body).sort().join(',') !== ADOPT_KEYS.join(',')) {
      throw new HttpError(400, 'A hand-over names the worker, the request and the revision.');
    }
  } else if (body.action === 'message') {
    if (!FINAL.has(stateOf(record))) throw new HttpError(409, 'This conversation is still running.');
    if (typeof body.message !== 'string' || !body.message) throw new HttpError(400, 'A message has a text.');
    const files = fileIds(body);
    queueTurn(record, body.request_id, body.message, files);
    c.files.push(...attachedFiles(ctx, record.id, files));
  } else {
    throw new HttpError(400, 'This action is not known.');
  }
  c.native.connection_id = body.connection_id;
  c.native.native_worker_id = body.worker_id;
  c.native.revision = String(Number(c.native.revision) + 1);
  record.worker_id = null;
  return remember(ctx, body.request_id, { status: 200, json: { job: job(record) } });
}

const routes = [
  { method: 'GET', path: /^\/api\/agents\/history$/, auth: true, handler: history },
  { method: 'GET', path: /^\/api\/native\/agents\/([^/]+)$/, auth: true, handler: readNative },
  { method: 'POST', path: /^\/api\/native\/agents$/, auth: true, handler: postNative },
  { method: 'POST', path: /^\/api\/native\/agents\/([^/]+)\/control$/, auth: true, handler: nativeControl },
  { method: 'POST', path: /^\/api\/agents$/, auth: true, handler: postLegacy },
  { method: 'GET', path: /^\/api\/agents\/([^/]+)$/, auth: true, handler: readConversationOrExecution },
  { method: 'DELETE', path: /^\/api\/agents\/([^/]+)$/, auth: true, handler: remove },
  { method: 'PATCH', path: /^\/api\/agents\/([^/]+)\/pin$/, auth: true, handler: pin },
  { method: 'POST', path: /^\/api\/agents\/([^/]+)\/control$/, auth: true, handler: message },
  { method: 'POST', path: /^\/api\/agents\/([^/]+)\/answer$/, auth: true, handler: answer },
];

// An execution queued without a conversation (a task of the queue) is read
// through the same path; it gets an empty chat block on first read.
function readConversationOrExecution(ctx, match) {
  const record = executions.lookup(ctx.store, decodeURIComponent(match[1]));
  if (record && !record.chat && (!record.account || record.account === ctx.session.accountId)) chatOf(record);
  return readConversation(ctx, match);
}

// Builds a conversation from a description (the seed and the controls).
function put(store, id, seed) {
  const record = executions.create(store, id.toLowerCase(), {
    account_id: seed.account_id, kind: seed.kind || 'chat', state: seed.state || 'completed', lease: seed.lease || null,
    question: seed.question || null, context: seed.context || {},
  });
  record.state = seed.state || 'completed';
  record.lease = seed.lease || null;
  const c = chatOf(record);
  apply(record, seed);
  if (seed.result) {
    record.result = { result: seed.result };
    record.answered_at = null;
  }
  if (!c.title) c.title = (c.task || '').slice(0, 60);
  return record;
}

function apply(record, seed) {
  const c = chatOf(record);
  for (const key of ['task', 'title', 'title_revision', 'navigation_revision', 'pinned', 'schedule', 'files',
    'mail_drafts', 'mail_sending', 'created_at', 'varrow_id']) if (key in seed) c[key] = seed[key];
  if ('title' in seed) record.title = seed.title;
  if ('state' in seed) record.state = seed.state;
  if ('question' in seed) record.question = seed.question;
  if ('native' in seed) c.native = seed.native === null ? null : Object.assign({}, c.native || {}, seed.native);
  for (const e of seed.events || []) appendEvent(record, e.kind || 'progress', e.source || 'codex', e.text || '');
  for (const r of seed.results || []) {
    c.results.push({ id: r.id || `${record.id}:r-${c.results.length + 1}`, text: r.text || '',
      created_at: r.created_at || now(), result_seq: r.result_seq || 0 });
  }
  // The answer after the events given with it: it is stamped when next seen.
  if ('result' in seed) {
    record.result = seed.result === null ? null : { result: seed.result };
    record.answered_at = null;
  }
  c.updated_at = now();
}

function control(ctx) {
  const s = chatState(ctx.store);
  const { method, path } = ctx;
  if (method === 'GET' && path === '/__control/chat') {
    return {
      status: 200,
      json: {
        conversations: [...executions.records(ctx.store).values()].filter((r) => r.chat).map((r) => r.id),
        tombstones: [...s.tombstones.keys()],
        receipts: [...s.receipts.keys()],
        posts: s.posts,
      },
    };
  }
  if (method === 'PUT' && path === '/__control/chat/settings') {
    const body = jsonBody(ctx);
    for (const key of Object.keys(DEFAULT_SETTINGS)) {
      if (typeof DEFAULT_SETTINGS[key] === 'boolean' && typeof body[key] === 'boolean') s.settings[key] = body[key];
      else if (Number.isInteger(body[key]) && body[key] > 0) s.settings[key] = body[key];
    }
    return { status: 200, json: { settings: s.settings } };
  }
  const match = /^\/__control\/chat\/conversations\/([^/]+)(?:\/(events|results))?$/.exec(path);
  if (!match) throw new HttpError(404, 'No such control endpoint.');
  const id = decodeURIComponent(match[1]).toLowerCase();
  if (!match[2] && method === 'PUT') {
    const body = jsonBody(ctx);
    if (!body.account_id) body.account_id = DEMO_ACCOUNT;
    return { status: 200, json: put(ctx.store, id, body) };
  }
  const record = executions.lookup(ctx.store, id);
  if (!record || !record.chat) throw new HttpError(404, 'No such conversation.');
  if (!match[2] && method === 'GET') return { status: 200, json: Object.assign({}, record, { events: events(record) }) };
  if (!match[2] && method === 'PATCH') {
    apply(record, jsonBody(ctx));
    return { status: 200, json: record };
  }
  if (match[2] === 'events' && method === 'POST') {
    const body = jsonBody(ctx);
    return { status: 200, json: appendEvent(record, body.kind || 'progress', body.source || 'codex', String(body.text || '')) };
  }
  if (match[2] === 'results' && method === 'POST') {
    apply(record, { results: [jsonBody(ctx)] });
    return { status: 200, json: chatOf(record).results.slice(-1)[0] };
  }
  throw new HttpError(405, 'This method is not allowed here.');
}

// The demo account's conversations: finished, pinned, scheduled, waiting for
// an answer with options, with files, and a day's preparation.
function seed(store, account, seededUuid) {
  const base = now();
  const hour = 3600;
  const day = 86400;
  put(store, seededUuid('demo-chat-finished'), {
    account_id: account, state: 'completed', task: 'Summarise last week\'s orders from Cedar Works.',
    title: 'Cedar Works orders', created_at: base - 2 * hour,
    events: [{ kind: 'progress', text: 'Reading the orders of the last seven days.' }],
    result: 'Cedar Works placed four orders last week, 1,240 EUR in total; two are still to be delivered.',
  });
  put(store, seededUuid('demo-chat-pinned'), {
    account_id: account, state: 'completed', task: 'Draft a friendly reminder to Juniper Health about the overdue invoice.',
    title: 'Juniper Health reminder', pinned: true, navigation_revision: 1, created_at: base - 3 * day,
    result: 'Here is a short reminder you can send: "Hello, a gentle reminder that invoice 2026-014 is now due."',
  });
  put(store, seededUuid('demo-chat-scheduled'), {
    account_id: account, state: 'completed', task: 'Every Monday, list the entities without a next action.',
    title: 'Weekly follow-up list', created_at: base - day - hour,
    schedule: { repeat_minutes: 10080, start_at: base - day - hour, plan_id: 'weekly-follow-up' },
    result: 'Six entities have no next action: Alder & Finch, Birchline Studio, Fernhill Labs and three more.',
  });
  const asking = seededUuid('demo-chat-question');
  put(store, asking, {
    account_id: account, state: 'queued', task: 'Plan a visit to our partners in Sofia next month.',
    title: 'Sofia partner visit', created_at: base - hour,
    events: [{ kind: 'progress', text: 'Looking at the partners in Sofia.' }],
    question: {
      id: seededUuid('demo-chat-question-q'), work_id: asking, message: 'Which week suits you best?',
      options: [{ label: 'The first week', description: 'Monday 4 to Friday 8' },
        { label: 'The second week', description: 'Monday 11 to Friday 15' }],
    },
  });
  const filed = seededUuid('demo-chat-files');
  put(store, filed, {
    account_id: account, state: 'completed', task: 'Compare the two price lists I attached.',
    title: 'Price list comparison', created_at: base - 5 * day,
    files: [
      { id: seededUuid('demo-chat-file-1'), work_id: filed, name: 'prices-2025.pdf', kind: 'pdf', size: 48213,
        sha256: crypto.createHash('sha256').update('prices-2025').digest('hex') },
      { id: seededUuid('demo-chat-file-2'), work_id: filed, name: 'prices-2026.xlsx', kind: 'office', size: 20480,
        sha256: crypto.createHash('sha256').update('prices-2026').digest('hex') },
    ],
    result: 'Prices rose by 4% on average; shipping stayed the same.',
  });
  put(store, seededUuid('demo-chat-preparation'), {
    account_id: account, state: 'completed', task: 'Prepare today.', title: 'Today\'s preparation',
    created_at: base - 30 * 60,
    native: { protocol: 1, receipts: [], workflow: 'today_preparation', preparation_task: { title: 'Prepare today' },
      legacy: false, can_transfer: false, revision: '1' },
    result: 'Three calls and one delivery today; Kestrel Freight asked for a quote.',
  });
}

module.exports = { routes, control, seed, put, chatOf, FINAL };
