'use strict';
// Mail review and drafts: the review of a mailbox by this account's local
// worker, its briefings, and the drafts it writes that wait for the owner.
//   GET  /api/native/mail/review?account=<mailbox>
//   POST /api/native/mail/review                      start / stop (receipts by request id)
//   POST /api/native/mail/review/drafts/<id>/regenerate  a revision for the local worker
//   GET  /api/mail/review/briefings?account&before, POST /api/mail/review/briefings {account, id|"all"}
//   GET  /api/mail/review/drafts?account&cursor
//   POST /api/mail-drafts/<id>/approve {revision, content_hash, request_id} (one mail per request id)
//   POST /api/mail-drafts/<id>/reject  {revision, content_hash}
// Controls under /__control/mail (see `control`).
const crypto = require('crypto');
const { HttpError, jsonBody } = require('../http');
const { seededUuid, randomUuid } = require('../ids');
const native = require('./native');
const executions = require('./executions');

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const DEMO_EMAIL = 'owner@sylvarin.test';
const HEARTBEAT_FRESH_MS = 75 * 1000;

function isUuid(value) { return typeof value === 'string' && UUID.test(value); }
function hashOf(text) { return crypto.createHash('sha256').update(text).digest('hex'); }

class MailState {
  constructor() {
    this.mailboxes = new Map(); // accountId:mailbox -> {review, briefings, drafts, sending}
    this.receipts = new Map(); // request id -> {content, reply}
    this.approvals = new Map(); // approval request id -> {content, reply}
    this.mails = []; // {draft, request_id, account}
    this.script = []; // scripted receipt changes, one per next POST
    this.settings = { keep_awaiting: false, briefing_page: 2, draft_page: 3 };
  }
}

function state(store) {
  if (!store.mail) store.mail = new MailState();
  return store.mail;
}

function demoBriefings() {
  const now = Math.floor(Date.UTC(2026, 11, 16, 9, 0, 0) / 1000);
  return [
    { id: seededUuid('mail-briefing-0'), state: 'completed', at: now, summary: 'Drafted replies to two pricing questions and a meeting request.', drafts: 3, reviewed: false },
    { id: seededUuid('mail-briefing-1'), state: 'partial', at: now - 3600, summary: '', drafts: 2, reviewed: false },
    { id: seededUuid('mail-briefing-2'), state: 'failed', at: now - 7200, summary: '', drafts: 0, reviewed: false },
  ];
}

// The first demo entity's notes, attached to one demo draft under a name
// that climbs out of any folder: the client must save it only where the owner
// picks. Empty when the workspace has no entity.
const DEMO_NOTES_FILE = '7d2f8a10-3c4b-4e5f-8a9b-0c1d2e3f4a04';

function demoDrafts(entityId) {
  const rows = [
    ['Alder & Finch', 'anna@alderfinch.test', 'Re: Pricing for the spring order'],
    ['Birchline Studio', 'ben@birchline.test', 'Re: Next week\'s walkthrough'],
    ['Cedar Works', 'cara@cedarworks.test', 'Re: Invoice 2291'],
    ['Driftwood Supply', 'dev@driftwood.test', 'Re: Delivery window'],
    ['Elmstead Foods', 'eli@elmstead.test', 'Re: Samples'],
  ];
  return rows.map(([name, to, subject], i) => {
    const body = `Hello,\n\nThank you for your note about ${subject.slice(4).toLowerCase()}. ` +
      `I will follow up with the details this week.\n\nBest regards,\nOwner\n${name}`;
    return {
      id: seededUuid(`mail-draft-${i}`),
      revision: 1,
      content_hash: hashOf(body),
      state: 'awaiting_approval',
      sender_ready: true,
      message: {
        from: DEMO_EMAIL, to: [to], cc: [], bcc: [], subject, in_reply_to: `<m${i}@mail.test>`,
        references: [`<m${i}@mail.test>`], thread_id: `t${i}`, body,
        attachments: i === 2 && entityId ? [{ name: '../../x', entity_id: entityId, file_id: DEMO_NOTES_FILE }] : [],
      },
    };
  });
}

function accountOf(store, email) {
  const account = store.accounts.get(String(email || DEMO_EMAIL).toLowerCase());
  if (!account) throw new HttpError(404, 'No such account.');
  return account;
}

// The mailbox's data; the demo account's "gmail" starts with the demo seed.
function mailbox(store, accountId, name) {
  const s = state(store);
  const key = `${accountId}:${name}`;
  if (!s.mailboxes.has(key)) {
    const demo = name === 'gmail' && store.accounts.get(DEMO_EMAIL) && store.accounts.get(DEMO_EMAIL).id === accountId;
    const workspace = demo ? store.workspace(accountId) : null;
    const first = workspace ? workspace.clients[0] : null;
    s.mailboxes.set(key, {
      review: { enabled: false, run: '', mailbox_changed: false, worker_id: null, connection_id: null, scan: null, state: null },
      briefings: demo ? demoBriefings() : [],
      drafts: demo ? demoDrafts(first && first.id) : [],
      sending: { connected: true, email: DEMO_EMAIL, configured: true },
    });
  }
  return s.mailboxes.get(key);
}

function execution(store, id) { return id ? executions.lookup(store, id) : null; }

function reviewState(store, box) {
  const r = box.review;
  if (typeof r.state === 'string') return r.state;
  const scan = execution(store, r.scan);
  const scanState = scan ? scan.state : null;
  if (!r.enabled) return scanState === 'running' || scanState === 'stopping' ? 'stopping' : 'off';
  if (scanState === 'running') return 'running';
  if (scanState === 'failed') return 'failed';
  return 'idle';
}

function online(store, box) {
  const r = box.review;
  if (!r.worker_id) return false;
  const worker = native.state(store).workers.get(r.worker_id);
  if (!worker || !worker.enabled) return false;
  return typeof worker.beatAt === 'number' && Date.now() - worker.beatAt < HEARTBEAT_FRESH_MS;
}

function reviewView(store, box) {
  const r = box.review;
  return {
    enabled: r.enabled,
    run: r.run,
    state: reviewState(store, box),
    online: online(store, box),
    mailbox_changed: Boolean(r.mailbox_changed),
    briefing_count: box.briefings.filter((b) => !b.reviewed).length,
  };
}

function readReview(ctx) {
  const name = ctx.query.get('account') || '';
  const box = mailbox(ctx.store, ctx.session.accountId, name);
  return { status: 200, json: { protocol: 1, review: reviewView(ctx.store, box) } };
}

// A repeated request id answers its stored receipt with 409; the same id
// with other content is refused.
function replay(map, body, content) {
  const seen = map.get(body.request_id);
  if (!seen) return null;
  if (seen.content !== content) return { status: 409, json: { error: 'This request id was used for another request.' } };
  return { status: 409, json: seen.reply.json };
}

// What a request id stands for: everything but the id and the worker's
// registration revision, which a retry after a new registration may change.
function contentOf(body, extra) {
  return JSON.stringify(Object.assign({}, body, extra || {}, { request_id: undefined, worker_revision: undefined }));
}

// The worker named by the body must be this account's, registered under the
// connection at that revision.
function workerProblem(ctx, body) {
  const n = native.state(ctx.store);
  const connection = n.connections.get(body.connection_id);
  if (!connection || connection.accountId !== ctx.session.accountId) return 'This local connection is not valid.';
  if (!connection.scopes.includes('vezivud:mail:read')) return 'Allow Mail access before starting review.';
  const worker = n.workers.get(body.worker_id);
  if (!worker || worker.accountId !== ctx.session.accountId || worker.grant_id !== body.connection_id) {
    return 'This local worker is not registered.';
  }
  if (worker.revision !== body.worker_revision) return 'This local worker changed. Try again.';
  return null;
}

// The next scripted change of a receipt, if any.
function scripted(s, receipt) {
  const change = s.script.shift();
  if (!change) return receipt;
  const out = Object.assign({}, receipt);
  if ('rejected' in change) {
    out.rejected = change.rejected;
    delete out.execution_id;
    delete out.native_target;
  }
  for (const key of ['reason', 'request_id', 'execution_id']) if (key in change) out[key] = change[key];
  if (change.remove) for (const key of change.remove) delete out[key];
  return out;
}

function queueExecution(store, accountId, kind, body, context) {
  const id = randomUuid();
  const record = executions.records(store);
  // Queued for the claim, already bound to the worker the request named.
  const now = Date.now();
  record.set(id, Object.assign(freshExecution(id, accountId, kind, body, context), { created: now }));
  return id;
}

function freshExecution(id, accountId, kind, body, context) {
  return {
    id, lease: null, state: 'queued', message: null, title_pending: false, files: [],
    titles: [], results: [], completions: [], progress: [], acknowledgements: [], updates: [],
    prepared_skills: [], business: [], account: accountId, kind, context, messages: [], question: null,
    title: null, result: null, worker_id: body.worker_id, connection_id: body.connection_id,
  };
}

function postReview(ctx) {
  const body = jsonBody(ctx);
  const s = state(ctx.store);
  if (!isUuid(body.request_id)) throw new HttpError(400, 'The request id is not valid.');
  if (typeof body.account !== 'string' || typeof body.enabled !== 'boolean' || typeof body.run !== 'string') {
    throw new HttpError(400, 'The review change is not valid.');
  }
  const content = contentOf(body, { kind: 'review' });
  const again = replay(s.receipts, body, content);
  if (again) return again;
  const box = mailbox(ctx.store, ctx.session.accountId, body.account);
  const r = box.review;
  let receipt = { request_id: body.request_id };
  const reject = (reason) => { receipt = { request_id: body.request_id, rejected: true, reason }; };
  if (body.enabled) {
    const problem = workerProblem(ctx, body);
    if (problem) reject(problem);
    else if (body.run !== r.run) reject('The review changed. Reload Mail.');
    else if (r.mailbox_changed) reject('Mailbox changed. Stop this review before starting again.');
    else {
      r.enabled = true;
      r.run = randomUuid();
      r.worker_id = body.worker_id;
      r.connection_id = body.connection_id;
      r.state = null;
      r.scan = queueExecution(ctx.store, ctx.session.accountId, 'mail_review:scan', body,
        { mail_review: { mailbox: body.account, run: r.run } });
      receipt.execution_id = r.scan;
      receipt.run = r.run;
      receipt.native_target = { worker_id: body.worker_id, connection_id: body.connection_id };
    }
  } else if (body.run !== r.run) {
    reject('The review changed. Reload Mail.');
  } else {
    const scan = execution(ctx.store, r.scan);
    r.enabled = false;
    r.mailbox_changed = false;
    r.state = null;
    receipt.run = r.run;
    receipt.execution_id = '';
    if (scan && scan.state === 'queued') scan.state = 'terminated';
    if (scan && (scan.state === 'running' || scan.state === 'stopping')) {
      receipt.execution_id = scan.id;
      receipt.native_target = { worker_id: scan.worker_id, connection_id: scan.connection_id };
    }
  }
  const reply = { status: 200, json: { protocol: 1, receipt: scripted(s, receipt) } };
  s.receipts.set(body.request_id, { content, reply });
  return reply;
}

function findDraft(store, accountId, id) {
  for (const [key, box] of state(store).mailboxes) {
    if (!key.startsWith(`${accountId}:`)) continue;
    const draft = box.drafts.find((d) => d.id === id);
    if (draft) return draft;
  }
  return null;
}

function regenerate(ctx, match) {
  const body = jsonBody(ctx);
  const s = state(ctx.store);
  if (!isUuid(body.request_id)) throw new HttpError(400, 'The request id is not valid.');
  const id = decodeURIComponent(match[1]);
  const content = contentOf(body, { kind: 'revise', draft: id });
  const again = replay(s.receipts, body, content);
  if (again) return again;
  let receipt = { request_id: body.request_id };
  const draft = findDraft(ctx.store, ctx.session.accountId, id);
  const problem = workerProblem(ctx, body);
  if (problem) receipt = { request_id: body.request_id, rejected: true, reason: problem };
  else if (!draft || draft.revision !== body.revision || draft.content_hash !== body.content_hash ||
    !['awaiting_approval', 'failed'].includes(draft.state)) {
    receipt = { request_id: body.request_id, rejected: true, reason: 'This draft changed. Reload it.' };
  } else {
    const execId = queueExecution(ctx.store, ctx.session.accountId, 'mail_review:revision', body,
      { mail_review: { draft: id, comment: String(body.comment || '') } });
    draft.state = 'regenerating';
    draft.revision_execution = { id: execId, worker_id: body.worker_id, connection_id: body.connection_id };
    draft.pending_comment = String(body.comment || '');
    receipt.execution_id = execId;
  }
  const reply = { status: 200, json: { protocol: 1, receipt: scripted(s, receipt) } };
  s.receipts.set(body.request_id, { content, reply });
  return reply;
}

// A revision's draft follows its execution: a completed one is a new
// version awaiting approval; a stopped or failed one leaves the old text.
function settleDraft(store, draft) {
  if (draft.state === 'sending') {
    draft.state = 'sent';
    return;
  }
  if (draft.state !== 'regenerating' || !draft.revision_execution) return;
  const run = execution(store, draft.revision_execution.id);
  if (!run || !['completed', 'failed', 'terminated'].includes(run.state)) return;
  if (run.state === 'completed') {
    draft.revision += 1;
    draft.message = Object.assign({}, draft.message,
      { body: `${draft.message.body}\n\n(Revised: ${draft.pending_comment || 'no comment'})` });
    draft.content_hash = hashOf(draft.message.body);
  }
  draft.state = 'awaiting_approval';
  delete draft.revision_execution;
  delete draft.pending_comment;
}

function draftView(draft) {
  const out = Object.assign({}, draft);
  delete out.pending_comment;
  return out;
}

function page(list, cursor, size) {
  const start = cursor === '' ? 0 : Number.parseInt(cursor, 10);
  if (!Number.isInteger(start) || start < 0) throw new HttpError(400, 'The cursor is not valid.');
  const items = list.slice(start, start + size);
  const next = start + size < list.length ? String(start + size) : null;
  return { items, next };
}

function briefingReply(store, box, before) {
  const s = state(store);
  const pending = box.briefings.filter((b) => !b.reviewed);
  const { items, next } = page(pending, before, s.settings.briefing_page);
  const strip = (b) => { const o = Object.assign({}, b); delete o.reviewed; return o; };
  const json = { pending: items.map(strip), count: pending.length };
  if (box.briefings.length > 0) json.latest = strip(box.briefings[0]);
  if (next) json.next = next;
  return { status: 200, json };
}

function readBriefings(ctx) {
  const box = mailbox(ctx.store, ctx.session.accountId, ctx.query.get('account') || '');
  return briefingReply(ctx.store, box, ctx.query.get('before') || '');
}

function markBriefings(ctx) {
  const body = jsonBody(ctx);
  if (typeof body.account !== 'string' || typeof body.id !== 'string') {
    throw new HttpError(400, 'The mark is not valid.');
  }
  const box = mailbox(ctx.store, ctx.session.accountId, body.account);
  for (const b of box.briefings) if (body.id === 'all' || b.id === body.id) b.reviewed = true;
  return briefingReply(ctx.store, box, '');
}

function readDrafts(ctx) {
  const s = state(ctx.store);
  const box = mailbox(ctx.store, ctx.session.accountId, ctx.query.get('account') || '');
  for (const draft of box.drafts) settleDraft(ctx.store, draft);
  const { items, next } = page(box.drafts, ctx.query.get('cursor') || '', s.settings.draft_page);
  const json = { drafts: items.map(draftView), sending: box.sending };
  if (next) json.next = next;
  return { status: 200, json };
}

function draftAction(ctx, match) {
  const s = state(ctx.store);
  const id = decodeURIComponent(match[1]);
  const action = match[2];
  const body = jsonBody(ctx);
  if (!Number.isInteger(body.revision) || typeof body.content_hash !== 'string') {
    throw new HttpError(400, 'The draft action is not valid.');
  }
  const content = JSON.stringify({ id, revision: body.revision, content_hash: body.content_hash });
  if (action === 'approve') {
    if (!isUuid(body.request_id)) throw new HttpError(400, 'The request id is not valid.');
    const seen = s.approvals.get(body.request_id);
    if (seen) {
      if (seen.content !== content) throw new HttpError(409, 'This request id was used for another approval.');
      return seen.reply;
    }
  }
  const draft = findDraft(ctx.store, ctx.session.accountId, id);
  if (!draft) throw new HttpError(404, 'No such draft.');
  if (draft.revision !== body.revision || draft.content_hash !== body.content_hash ||
    !['awaiting_approval', 'failed'].includes(draft.state)) {
    throw new HttpError(409, 'This draft changed. Reload it.');
  }
  if (action === 'reject') {
    draft.state = 'rejected';
    return { status: 200, json: { draft: draftView(draft) } };
  }
  s.mails.push({ draft: id, request_id: body.request_id, account: ctx.session.accountId, to: draft.message.to });
  if (!s.settings.keep_awaiting) draft.state = 'sending';
  const reply = { status: 200, json: { draft: draftView(draft) } };
  s.approvals.set(body.request_id, { content, reply });
  return reply;
}

const routes = [
  { method: 'GET', path: /^\/api\/native\/mail\/review$/, auth: true, handler: readReview },
  { method: 'POST', path: /^\/api\/native\/mail\/review$/, auth: true, handler: postReview },
  { method: 'POST', path: /^\/api\/native\/mail\/review\/drafts\/([^/]+)\/regenerate$/, auth: true, handler: regenerate },
  { method: 'GET', path: /^\/api\/mail\/review\/briefings$/, auth: true, handler: readBriefings },
  { method: 'POST', path: /^\/api\/mail\/review\/briefings$/, auth: true, handler: markBriefings },
  { method: 'GET', path: /^\/api\/mail\/review\/drafts$/, auth: true, handler: readDrafts },
  { method: 'POST', path: /^\/api\/mail-drafts\/([^/]+)\/(approve|reject)$/, auth: true, handler: draftAction },
];

// Test controls:
//   PUT /__control/mail/review    {email?, mailbox, enabled?, run?, state?, mailbox_changed?, worker_id?, briefing...}
//   PUT /__control/mail/briefings {email?, mailbox, briefings: [...]} (each may carry "reviewed")
//   PUT /__control/mail/drafts    {email?, mailbox, drafts: [...], sending?}
//   PUT /__control/mail/script    {receipts: [{rejected?, reason?, request_id?, execution_id?, remove?: [keys]}]}
//   PUT /__control/mail/settings  {keep_awaiting?, briefing_page?, draft_page?}
//   GET /__control/mail           {mails, receipts, mailboxes}
function control(ctx) {
  const s = state(ctx.store);
  const { method, path } = ctx;
  if (method === 'GET' && path === '/__control/mail') {
    const mailboxes = {};
    for (const [key, box] of s.mailboxes) {
      mailboxes[key] = { review: box.review, drafts: box.drafts.map(draftView), briefings: box.briefings };
    }
    return { status: 200, json: { mails: s.mails, receipts: [...s.receipts.keys()], mailboxes } };
  }
  if (method !== 'PUT') throw new HttpError(404, 'No such control endpoint.');
  const body = jsonBody(ctx);
  if (path === '/__control/mail/script') {
    s.script = Array.isArray(body.receipts) ? body.receipts.slice() : [];
    return { status: 200, json: { receipts: s.script.length } };
  }
  if (path === '/__control/mail/settings') {
    for (const key of Object.keys(s.settings)) if (key in body) s.settings[key] = body[key];
    return { status: 200, json: { settings: s.settings } };
  }
  const account = accountOf(ctx.store, body.email);
  const box = mailbox(ctx.store, account.id, String(body.mailbox || 'gmail'));
  if (path === '/__control/mail/review') {
    for (const key of ['enabled', 'run', 'state', 'mailbox_changed', 'worker_id', 'connection_id', 'scan']) {
      if (key in body) box.review[key] = body[key];
    }
    return { status: 200, json: { review: reviewView(ctx.store, box) } };
  }
  if (path === '/__control/mail/briefings') {
    box.briefings = Array.isArray(body.briefings) ? body.briefings.map((b) => Object.assign({ reviewed: false }, b)) : [];
    return { status: 200, json: { briefings: box.briefings.length } };
  }
  if (path === '/__control/mail/drafts') {
    box.drafts = Array.isArray(body.drafts) ? body.drafts : [];
    if ('sending' in body) box.sending = body.sending;
    return { status: 200, json: { drafts: box.drafts.length } };
  }
  throw new HttpError(404, 'No such control endpoint.');
}

module.exports = { routes, control, state };
