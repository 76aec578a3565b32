'use strict';
// Executions of the local agent and the MCP tools that act on them. Tests
// create, change and read back an execution through the control endpoints:
//   PUT   /__control/executions/<id>  {lease, state, message, title_pending, files}
//         creates or replaces it; `message` is {message, message_id, files}, a bare
//         text, or null,
//         `files` are the chat files the execution may read ({id, name, base64, ...})
//   PATCH /__control/executions/<id>  changes the given members
//   GET   /__control/executions/<id>  the execution with everything saved for it
//         (titles, results, completions, progress, acknowledgements, updates,
//         prepared skills, uploads, business calls)
// The tools (listed by mcp.js) check the execution's id and 64-hex lease the
// way the service does and answer with structured content.
const { HttpError, jsonBody } = require('../http');
const chatfiles = require('./chatfiles');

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
  };
}

function control(ctx) {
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
    if (record.state !== 'running') return refusal('The execution is no longer running.');
    if (executionKey === 'execution_title') {
      record.titles.push(value.title);
      record.title_pending = false;
      return result({ saved: true });
    }
    if (executionKey === 'execution_result') {
      record.results.push(value);
      record.state = value.state === 'failed' ? 'failed' : 'completed';
      return result({ saved: true, state: record.state });
    }
    if (executionKey === 'execution_question') {
      record.updates.push(data);
      record.state = 'waiting';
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

function call(store, name, args) {
  const a = args || {};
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
    return result(statusOf(record));
  }
  if (name === 'vezivud_complete_task') {
    if (!['completed', 'failed', 'terminated'].includes(a.state)) return refusal('An execution ends as completed, failed or terminated.');
    record.completions.push({ state: a.state, result: a.result });
    record.state = a.state;
    return result({ saved: true, state: record.state });
  }
  if (name === 'vezivud_report_progress') {
    record.progress.push({ phase: a.phase, text: a.text });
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

// The tool area's face for mcp.js.
function definitions() { return TOOLS; }
function handlesTool(name) { return NAMES.has(name); }
function callTool(ctx, name, args) { return call(ctx.store, name, args); }

// Chat files belong to these executions.
chatfiles.useExecutions(lookup, (store, id, body) => {
  records(store).set(id, fresh(id, body));
  return records(store).get(id);
});

module.exports = { TOOLS, definitions, handlesTool, callTool, call, control, records, lookup };
