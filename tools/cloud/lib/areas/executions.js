'use strict';
// Executions of the local agent and the MCP tools that act on them. Tests
// create, change and read back an execution through the control endpoints:
//   PUT   /__control/executions/<id>  {lease, state, message, title_pending, files}
//         creates or replaces it; `message` is {message, message_id, files}, a bare
//         text, or null,
//         `files` are the chat files the execution may read ({id, name, base64, ...})
//   PATCH /__control/executions/<id>  changes the given members
//   POST  /__control/executions/enqueue  {account_id, kind, context, ...} queues one
//         for the claim; a chat's request goes in context.conversation_turn
//         {message_id, instruction} (a `message` here is an owner message waiting)
//   GET   /__control/executions/<id>  the execution with everything saved for it
//         (titles, results, completions, progress, acknowledgements, updates,
//         prepared skills, uploads, business calls)
// The tools (listed by mcp.js) check the execution's id and 64-hex lease the
// way the service does and answer with structured content.
const crypto = require('crypto');
const { HttpError, jsonBody } = require('../http');
const chatfiles = require('./chatfiles');
const native = require('./native');
// The profile's business facts and the skill catalog, shared with mcp.js.
const mcpProfile = require('./profile');

const EXECUTE = [{ type: 'oauth2', scopes: ['vezivud:execute'] }];

function executeScoped(name, description, properties, extraRequired, options) {
  const definition = {
    name,
    description,
    inputSchema: {
      type: 'object',
      properties: Object.assign({ id: { type: 'string' }, lease: { type: 'string' } }, properties),
      required: ['id', 'lease'].concat(extraRequired || []),
    },
    securitySchemes: EXECUTE,
  };
  return Object.assign(definition, options || {});
}

const STATUS_SCHEMA = {
  type: 'object',
  properties: { id: { type: 'string' }, state: { type: 'string' }, message: { type: 'string' } },
  required: ['id', 'state'],
};

const TOOLS = [
  {
    name: 'vezivud_claim_task',
    description: 'Claim the next queued execution for an enabled local worker.',
    inputSchema: {
      type: 'object',
      properties: { claim_id: { type: 'string' }, worker_id: { type: 'string' } },
      required: ['claim_id', 'worker_id'],
    },
  },
  executeScoped('vezivud_task_status', 'The state of an execution and the owner message waiting for it.',
    { ack_message_id: { type: 'string' } }, [], { outputSchema: STATUS_SCHEMA, annotations: { readOnlyHint: true } }),
  {
    name: 'vezivud_update_task',
    description: 'Save a title, a result, a question, a skill selection or other data of an execution.',
    inputSchema: {
      type: 'object',
      properties: { task_id: { type: 'string' }, data: { type: 'object' } },
      required: ['task_id', 'data'],
    },
    outputSchema: { type: 'object', properties: { saved: { type: 'boolean' } } },
  },
  executeScoped('vezivud_complete_task', 'End an execution as completed, failed or terminated.',
    { state: { type: 'string' }, result: { type: 'string' } }, ['state']),
  executeScoped('vezivud_report_progress', 'Tell the owner how the execution is going, or ask a question.',
    { phase: { type: 'string' }, text: { type: 'string' } }, ['phase']),
  executeScoped('vezivud_prepare_skills', 'Select the skills of an execution the legacy way.',
    { skills: { type: 'array', items: { type: 'string' } } }, []),
  executeScoped('vezivud_read_chat_file', 'Read a byte range of a chat file of the execution.',
    { file_id: { type: 'string' }, offset: { type: 'integer' }, limit: { type: 'integer' } }, ['file_id'],
    { annotations: { readOnlyHint: true } }),
  {
    name: 'vezivud_list_mail_messages',
    description: 'List the recent messages of a mail account.',
    inputSchema: { type: 'object', properties: { account: { type: 'string' }, limit: { type: 'integer' } } },
    annotations: { readOnlyHint: true },
    outputSchema: { type: 'object', properties: { messages: { type: 'array' } } },
  },
  {
    name: 'vezivud_create_note',
    description: 'Add a note to an entity of the workspace.',
    inputSchema: {
      type: 'object',
      properties: { entity: { type: 'string' }, text: { type: 'string' } },
      required: ['entity', 'text'],
    },
    annotations: { readOnlyHint: false },
  },
];

const NAMES = new Set(TOOLS.map((t) => t.name));
const LEASE = /^[0-9a-fA-F]{64}$/;

// Keyed by the lowercase id: the service's ids are UUIDs, in either case.
function records(store) {
  if (!store.executions) store.executions = new Map();
  return store.executions;
}
function lookup(store, id) { return records(store).get(String(id).toLowerCase()) || null; }

// The open question of a piece of work (a conversation or meeting work) as
// its document shows it and its answer names it.
function question(record) {
  const q = record.question;
  if (!q || typeof q !== 'object') return null;
  return Object.assign({ id: `${record.id}:question`, work_id: record.id, message: q.text || '' }, q);
}

function fresh(id, body) {
  return {
    id,
    lease: body.lease,
    state: body.state || 'running',
    message: body.message || null,
    title_pending: Boolean(body.title_pending),
    files: Array.isArray(body.files) ? body.files : [],
    titles: [], results: [], completions: [], progress: [], acknowledgements: [], updates: [],
    prepared_skills: [], business: [],
    // The queue's members.
    account: body.account_id || null,
    kind: body.kind || 'task',
    context: body.context && typeof body.context === 'object' ? body.context : {},
    messages: [], // owner messages: {message_id, message, files, acknowledged}
    question: body.question || null,
    title: body.title || null,
    result: null,
    worker_id: body.worker_id || null,
    connection_id: body.connection_id || null,
    created: Date.now(),
  };
}

// The queue's own state in the store: claim replies by claim id, scripted
// next answers, and every claim, status and completion call in order.
function queue(store) {
  if (!store.executionQueue) store.executionQueue = { claims: new Map(), script: [], calls: [] };
  return store.executionQueue;
}

function newLease() { return crypto.randomBytes(32).toString('hex'); }

function queueControl(ctx) {
  const q = queue(ctx.store);
  const all = records(ctx.store);
  if (ctx.method === 'POST' && ctx.path === '/__control/executions/enqueue') {
    const body = jsonBody(ctx);
    const id = (typeof body.id === 'string' ? body.id : crypto.randomUUID()).toLowerCase();
    const record = fresh(id, Object.assign({}, body, { lease: null, state: 'queued' }));
    all.set(id, record);
    return { status: 200, json: record };
  }
  if (ctx.method === 'PUT' && ctx.path === '/__control/executions/script') {
    const body = jsonBody(ctx);
    q.script = Array.isArray(body.answers) ? body.answers.slice() : [];
    return { status: 200, json: { answers: q.script.length } };
  }
  if (ctx.method === 'PATCH' && ctx.path === '/__control/executions/profile') {
    ctx.store.profileBusiness = jsonBody(ctx);
    return { status: 200, json: { business: mcpProfile.business(ctx.store) } };
  }
  if (ctx.method === 'GET' && ctx.path === '/__control/executions/calls') {
    return { status: 200, json: { calls: q.calls, claims: [...q.claims.keys()] } };
  }
  if (ctx.method === 'GET' && ctx.path === '/__control/executions/all') {
    return { status: 200, json: { executions: [...all.values()] } };
  }
  const match = /^\/__control\/executions\/([^/]+)\/(message|stop|force)$/.exec(ctx.path);
  if (!match || ctx.method !== 'POST') return null;
  const record = all.get(decodeURIComponent(match[1]).toLowerCase());
  if (!record) throw new HttpError(404, 'No such execution.');
  const body = jsonBody(ctx);
  if (match[2] === 'message') {
    const message = {
      message_id: typeof body.message_id === 'string' ? body.message_id : crypto.randomUUID(),
      message: String(body.message || ''), files: Array.isArray(body.files) ? body.files : [], acknowledged: false,
    };
    record.messages.push(message);
    return { status: 200, json: message };
  }
  if (match[2] === 'stop') {
    if (record.state === 'running') record.state = 'stopping';
    return { status: 200, json: record };
  }
  for (const key of ['state', 'question', 'lease']) if (key in body) record[key] = body[key];
  return { status: 200, json: record };
}

function control(ctx) {
  const handled = queueControl(ctx);
  if (handled) return handled;
  const match = /^\/__control\/executions\/([^/]+)$/.exec(ctx.path);
  if (!match) throw new HttpError(404, 'No such control endpoint.');
  const id = decodeURIComponent(match[1]).toLowerCase();
  const all = records(ctx.store);
  if (ctx.method === 'PUT') {
    const body = jsonBody(ctx);
    if (typeof body.lease !== 'string' || !LEASE.test(body.lease)) throw new HttpError(400, 'A lease is 64 hex digits.');
    all.set(id, fresh(id, body));
    return { status: 200, json: all.get(id) };
  }
  const record = all.get(id);
  if (!record) throw new HttpError(404, 'No such execution.');
  if (ctx.method === 'PATCH') {
    const body = jsonBody(ctx);
    for (const key of ['lease', 'state', 'message', 'title_pending', 'files']) if (key in body) record[key] = body[key];
    return { status: 200, json: record };
  }
  if (ctx.method === 'GET') {
    const uploads = chatfiles.state(ctx.store).uploads.filter((u) => String(u.id).toLowerCase() === id);
    return { status: 200, json: Object.assign({}, record, { uploads }) };
  }
  throw new HttpError(405, 'This method is not allowed here.');
}

function result(value) {
  return { content: [{ type: 'text', text: JSON.stringify(value) }], structuredContent: value };
}
function refusal(text) { return { isError: true, content: [{ type: 'text', text }] }; }

// The execution named by `id` whose lease is `lease`, or a refusal text.
function holding(store, id, lease) {
  const record = typeof id === 'string' ? lookup(store, id) : null;
  if (!record) return { error: 'This execution does not exist.' };
  if (lease !== record.lease) return { error: 'This lease does not hold the execution.' };
  return { record };
}

function statusOf(record) {
  const out = { id: record.id, state: record.state, title_pending: record.title_pending, message: '' };
  // A message is {message, message_id, files}; a bare text stands for its message.
  if (typeof record.message === 'string') out.message = record.message;
  else if (record.message) Object.assign(out, record.message);
  // The queue's owner messages: the oldest not yet acknowledged, while running.
  const waiting = record.state === 'running' && (record.messages || []).find((m) => !m.acknowledged);
  if (!record.message && waiting) {
    Object.assign(out, { message: waiting.message, message_id: waiting.message_id, files: waiting.files });
  }
  return out;
}

function fileRange(record, fileId, offset, limit) {
  const file = record.files.find((f) => f.id === fileId);
  if (!file) return null;
  const bytes = Buffer.from(file.base64 || '', 'base64');
  const start = Number.isInteger(offset) ? offset : 0;
  const count = Number.isInteger(limit) ? limit : 65536;
  const { base64, ...meta } = file;
  return { file: Object.assign({ size: bytes.length }, meta), offset: start,
    base64: bytes.subarray(start, start + count).toString('base64') };
}

// A JSON value as text with its keys sorted, to tell a repeat from a change.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

function updateTask(store, args) {
  const data = args.data;
  if (!data || typeof data !== 'object' || Array.isArray(data)) return refusal('The data of an update is an object.');
  const record = typeof args.task_id === 'string' ? lookup(store, args.task_id) : null;
  if (!record) return refusal('This execution does not exist.');
  const keys = Object.keys(data);
  const executionKey = keys.find((k) => k.startsWith('execution_'));
  if (executionKey) {
    const value = data[executionKey];
    if (!value || typeof value !== 'object' || value.lease !== record.lease) {
      return refusal('This lease does not hold the execution.');
    }
    // A save sent again after its reply was lost, with the same lease and the
    // same content, is the one the execution holds: kept once and answered
    // as the first time.
    if (executionKey === 'execution_result' && record.result && canonical(record.result) === canonical(value)) {
      return result({ saved: true, state: record.state });
    }
    if (record.state !== 'running') return refusal('The execution is no longer running.');
    if (executionKey === 'execution_title') {
      if (!record.title_pending && record.titles.length > 0 && record.titles[record.titles.length - 1] === value.title) {
        return result({ saved: true });
      }
      record.titles.push(value.title);
      record.title_pending = false;
      return result({ saved: true });
    }
    if (executionKey === 'execution_result') {
      record.results.push(value);
      record.result = value;
      record.answered_at = Math.floor(Date.now() / 1000);
      record.state = value.state === 'failed' ? 'failed' : 'completed';
      queue(store).calls.push({ tool: 'vezivud_update_task', id: record.id, key: executionKey });
      return result({ saved: true, state: record.state });
    }
    if (executionKey === 'execution_question') {
      record.updates.push(data);
      const asked = value.question && typeof value.question === 'object' ? value.question : { text: String(value.question || '') };
      // Each question the run asks gets an id of its own, which its answer names.
      record.question = Object.assign({ id: crypto.randomUUID(), work_id: record.id }, asked);
      record.state = 'queued';
      queue(store).calls.push({ tool: 'vezivud_update_task', id: record.id, key: executionKey });
      return result({ saved: true, deferred: true });
    }
    if (executionKey === 'execution_file_read') {
      const range = fileRange(record, value.file_id, value.offset, value.limit);
      return range ? result(range) : refusal('This chat file does not exist.');
    }
  }
  record.updates.push(data);
  return result({ saved: true });
}

// One claim: idempotent per claim id (a repeat gets the first reply), for a
// registered, enabled worker of the caller's account.
function claim(store, connection, a) {
  const q = queue(store);
  if (typeof a.claim_id !== 'string' || typeof a.worker_id !== 'string') return refusal('A claim names its claim id and worker.');
  q.calls.push({ tool: 'vezivud_claim_task', claim_id: a.claim_id, worker_id: a.worker_id });
  if (q.claims.has(a.claim_id)) return result(q.claims.get(a.claim_id));
  const worker = native.state(store).workers.get(a.worker_id);
  if (!worker || !worker.enabled) return refusal('This local worker is not enabled.');
  const account = connection ? connection.accountId : null;
  let reply;
  if (q.script.length > 0) {
    reply = q.script.shift();
    // A scripted "work" answer claims the oldest queued execution when it names none.
    if (reply && reply.work === 'next') reply = null;
  }
  if (!reply) {
    const all = [...records(store).values()].filter((r) => !account || !r.account || r.account === account);
    const busy = all.some((r) => r.worker_id === a.worker_id && ['running', 'stopping'].includes(r.state));
    const next = all.filter((r) => r.state === 'queued' && !r.question).sort((x, y) => x.created - y.created)[0];
    if (busy && next) {
      reply = { work: null, reason: 'worker_busy', next_claim_at: Math.floor(Date.now() / 1000) + 25 };
    } else if (!next) {
      reply = { work: null, reason: 'empty', next_claim_at: Math.floor(Date.now() / 1000) + 25 };
    } else {
      next.state = 'running';
      next.lease = newLease();
      next.worker_id = a.worker_id;
      next.connection_id = connection ? connection.id : null;
      next.claim_id = a.claim_id;
      const context = Object.assign({
        business: mcpProfile.business(store, account),
        skills: { catalog: mcpProfile.skills() },
      }, next.context);
      if (next.kind.startsWith('mail_review:')) {
        context.native_execution = Object.assign({ worker_id: a.worker_id, connection_id: next.connection_id },
          context.native_execution || {});
      }
      reply = { work: { id: next.id, kind: next.kind }, lease: next.lease, context };
    }
  }
  q.claims.set(a.claim_id, reply);
  return result(reply);
}

function call(store, name, args, connection) {
  const a = args || {};
  if (name === 'vezivud_claim_task') return claim(store, connection, a);
  if (name === 'vezivud_update_task') return updateTask(store, a);
  if (name === 'vezivud_list_mail_messages') {
    return result({ account: a.account || 'gmail', messages: [{ id: 'm-1', subject: 'Quarterly figures' }] });
  }
  if (name === 'vezivud_create_note') {
    const note = { entity: a.entity, text: a.text };
    for (const record of records(store).values()) record.business.push(note);
    return result({ saved: true, note });
  }
  const { record, error } = holding(store, a.id, a.lease);
  if (error) return refusal(error);
  if (name === 'vezivud_task_status') {
    if (typeof a.ack_message_id === 'string' && record.message && a.ack_message_id === record.message.message_id) {
      record.acknowledgements.push(a.ack_message_id);
      record.message = null;
    }
    const queued = typeof a.ack_message_id === 'string' && (record.messages || []).find(
      (m) => !m.acknowledged && m.message_id === a.ack_message_id);
    if (queued) {
      queued.acknowledged = true;
      record.acknowledgements.push(a.ack_message_id);
    }
    queue(store).calls.push({ tool: name, id: record.id });
    return result(statusOf(record));
  }
  if (name === 'vezivud_complete_task') {
    if (!['completed', 'failed', 'terminated'].includes(a.state)) return refusal('An execution ends as completed, failed or terminated.');
    queue(store).calls.push({ tool: name, id: record.id, state: a.state, error: a.error });
    if (!['running', 'stopping'].includes(record.state)) return refusal('The execution is no longer running.');
    record.completions.push({ state: a.state, result: a.result, error: a.error });
    if (typeof a.result === 'string' && a.result) record.answered_at = Math.floor(Date.now() / 1000);
    // A local conversation keeps why its run failed, as the service's
    // receipt of that claim: a reopened conversation shows it.
    const local = record.chat && record.chat.native;
    if (local && a.state === 'failed' && typeof a.error === 'string' && a.error) {
      if (!Array.isArray(local.receipts)) local.receipts = [];
      local.receipts.push({ claim_id: record.claim_id || record.id, result: typeof a.result === 'string' ? a.result : '',
        error: a.error, completed_at: Math.floor(Date.now() / 1000), event_seq: record.chat.seq || 0 });
    }
    record.state = a.state;
    return result({ saved: true, state: record.state });
  }
  if (name === 'vezivud_report_progress') {
    record.progress.push({ phase: a.phase, text: a.text, at: Math.floor(Date.now() / 1000) });
    return result({ recorded: true });
  }
  if (name === 'vezivud_prepare_skills') {
    record.prepared_skills.push(a.skills || []);
    return result({ prepared: true });
  }
  if (name === 'vezivud_read_chat_file') {
    const range = fileRange(record, a.file_id, a.offset, a.limit);
    return range ? result(range) : refusal('This chat file does not exist.');
  }
  return refusal('This tool does not exist.');
}

// The service's records of executions, for the signed-in owner.
const STATES = new Set(['queued', 'running', 'stopping', 'completed', 'failed', 'terminated']);
function visibleState(record) { return STATES.has(record.state) ? record.state : 'queued'; }

function owned(ctx, id) {
  const record = lookup(ctx.store, decodeURIComponent(id));
  if (!record || (record.account && record.account !== ctx.session.accountId)) {
    throw new HttpError(404, 'No such execution.');
  }
  return record;
}

function readNative(ctx, match) {
  const record = owned(ctx, match[1]);
  if (ctx.query.get('worker_id') !== record.worker_id || ctx.query.get('connection_id') !== record.connection_id) {
    throw new HttpError(404, 'No such execution.');
  }
  return {
    status: 200,
    json: {
      protocol: 1,
      execution: {
        id: record.id, kind: record.kind, state: visibleState(record),
        worker_id: record.worker_id, connection_id: record.connection_id,
      },
    },
  };
}

function terminate(ctx, match) {
  const record = owned(ctx, match[1]);
  const body = jsonBody(ctx);
  if (body.action !== 'terminate') throw new HttpError(400, 'The only action is terminate.');
  queue(ctx.store).calls.push({ tool: 'control', id: record.id, path: ctx.path });
  if (record.state === 'running') record.state = 'stopping';
  return { status: 200, json: { job: { id: record.id, state: visibleState(record) } } };
}

const routes = [
  { method: 'GET', path: /^\/api\/native\/executions\/([^/]+)$/, auth: true, handler: readNative },
  { method: 'POST', path: /^\/api\/native\/executions\/([^/]+)\/control$/, auth: true, handler: terminate },
];

// The tool area's face for mcp.js.
function definitions() { return TOOLS; }
function handlesTool(name) { return NAMES.has(name); }
function callTool(ctx, name, args) { return call(ctx.store, name, args, ctx.connection); }

// Chat files belong to these executions.
chatfiles.useExecutions(lookup, (store, id, body) => {
  records(store).set(id, fresh(id, body));
  return records(store).get(id);
});

// A new record under `id` (the chat area keeps its conversations here).
function create(store, id, body) {
  records(store).set(id, fresh(id, body));
  return records(store).get(id);
}

// The stop of an execution read as a conversation: POST /api/agents/<id>/control
// {"action": "terminate"}, routed here by the chat area.
module.exports = { routes, TOOLS, definitions, handlesTool, callTool, call, control, records, lookup, create, fresh,
  question, terminateRoute: terminate };
