'use strict';
// Task preparations: a request asks the account's local worker to prepare an
// email draft or a meeting brief for one task. Each accepted request queues a
// new execution (its own id, never the request id) in the executions area,
// and the task's preparation document follows that execution: "queued",
// "running", "stopping", "ready" (with a draft or brief made from the task),
// "failed" (with a 64-hex review revision) or "terminated". A ready
// document's result is the one the run saved with its reply (the reply's
// text is the result as a JSON object with a `deliverable`); a run forced to
// completion without one gets a draft or brief made from the task.
//   PATCH /__control/preparations/<task id>  {state, ...fields}: sets the document's state and fields
//   PUT   /__control/preparations/reject-next {reason}: refuses the next request (no reason when absent)
//   GET   /__control/preparations            every request and document
const crypto = require('crypto');
const { HttpError, jsonBody } = require('../http');
const executions = require('./executions');
const native = require('./native');
const tasks = require('./tasks');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const HEX64 = /^[0-9a-f]{64}$/;
const KINDS = new Set(['email', 'meeting']);

function state(w) {
  if (!w.preparations) w.preparations = { byTask: new Map(), requests: new Map(), rejectNext: null };
  return w.preparations;
}

function deliverable(task, kind) {
  const who = task.title || 'the task';
  if (kind === 'email') {
    return {
      subject: `About: ${who}`,
      body: `Hello,\n\nI am following up on ${who}.${task.outcome ? ` ${task.outcome}` : ''}\n\nBest regards`,
    };
  }
  return {
    timing: 'Next week, 30 minutes',
    change: task.reason || 'Nothing new since the last meeting.',
    topics: [who, 'Next steps'],
    decision: task.outcome || 'Agree on the next step.',
  };
}

// What the run saved as its result: the reply's text holds the preparation
// as a JSON object with its deliverable ({change, gap, deliverable, sources}).
// A run that saved none, or something else, gets one made from the task.
function savedResult(execution) {
  const saved = execution && execution.result;
  const text = saved && typeof saved === 'object' ? saved.result : saved;
  if (typeof text !== 'string') return null;
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed) &&
      parsed.deliverable && typeof parsed.deliverable === 'object' && !Array.isArray(parsed.deliverable)) return parsed;
  } catch (e) { /* a plain text reply */ }
  return null;
}

// The document of a task: the stored preparation with its execution's state.
function document(store, w, taskId) {
  const entry = state(w).byTask.get(taskId);
  if (!entry) return { state: 'empty' };
  const execution = executions.lookup(store, entry.execution_id);
  const task = w.tasks.find((t) => t.id === taskId) || {};
  const doc = { id: entry.execution_id, task_id: taskId, kind: entry.kind, state: 'queued' };
  const run = execution ? execution.state : 'queued';
  if (run === 'completed') {
    doc.state = 'ready';
    doc.reviewed_at = Math.floor((entry.finished || Date.now()) / 1000);
    doc.result = savedResult(execution) || {
      change: `Prepared from the task "${task.title || ''}".`,
      gap: task.due_on ? '' : 'The task has no due date.',
      deliverable: deliverable(task, entry.kind),
      sources: [{ url: `https://stand-in.invalid/tasks/${taskId}`, label: 'Task record' }],
    };
  } else if (run === 'failed') {
    doc.state = 'failed';
    doc.review_revision = crypto.createHash('sha256').update(`review:${entry.execution_id}`).digest('hex');
    doc.latest_signal = 'The local agent stopped before it saved a result.';
  } else if (['queued', 'running', 'stopping', 'terminated'].includes(run)) {
    doc.state = run;
  }
  if (execution && (run === 'completed' || run === 'failed') && !entry.finished) entry.finished = Date.now();
  return Object.assign(doc, entry.overrides || {});
}

function findTask(w, raw) {
  const id = decodeURIComponent(raw);
  const task = w.tasks.find((t) => t.id === id);
  if (!task) throw new HttpError(404, 'This task does not exist.');
  return task;
}

function refusal(requestId, reason) {
  const receipt = { request_id: requestId, rejected: true };
  if (reason !== undefined) receipt.reason = reason;
  return { protocol: 1, receipt };
}

function request(ctx, match) {
  const w = ctx.workspace;
  const s = state(w);
  const task = findTask(w, match[1]);
  const body = jsonBody(ctx);
  if (typeof body.id !== 'string' || !UUID.test(body.id)) throw new HttpError(400, 'The request id is not valid.');
  const seen = s.requests.get(body.id);
  if (seen) {
    // A repeat: the receipt it got, with the document as it is now.
    const reply = Object.assign({}, seen.reply);
    if (!seen.reply.receipt.rejected) reply.preparation = document(ctx.store, w, seen.task_id);
    return { status: 409, json: reply };
  }
  const answer = (reply) => {
    s.requests.set(body.id, { task_id: task.id, body, reply });
    return { status: 200, json: reply };
  };
  if (s.rejectNext) {
    const { reason } = s.rejectNext;
    s.rejectNext = null;
    return answer(refusal(body.id, reason));
  }
  if (!KINDS.has(body.kind)) return answer(refusal(body.id, 'Choose an email draft or a meeting brief.'));
  if (!Number.isInteger(body.revision) || body.revision !== task.revision) {
    return answer(refusal(body.id, 'This task changed. Reload the task before preparing it.'));
  }
  if (task.status !== 'open') return answer(refusal(body.id, 'Only open tasks can be prepared.'));
  const worker = typeof body.worker_id === 'string' ? native.state(ctx.store).workers.get(body.worker_id) : null;
  if (!worker || !Number.isInteger(body.worker_revision) || typeof body.connection_id !== 'string') {
    return answer(refusal(body.id, 'This local worker is not registered.'));
  }
  const current = document(ctx.store, w, task.id);
  if (['queued', 'running', 'stopping'].includes(current.state)) {
    return answer(refusal(body.id, 'A preparation of this task is already under way.'));
  }
  if (current.state === 'failed') {
    const r = body.reviewed_execution;
    const reviewed = r && typeof r === 'object' && r.id === current.id && typeof r.revision === 'string' &&
      HEX64.test(r.revision) && r.revision === current.review_revision;
    if (!reviewed) return answer(refusal(body.id, 'Review the failed preparation before starting a new one.'));
  }
  const executionId = crypto.randomUUID();
  const record = executions.fresh(executionId, {
    state: 'queued', lease: null, account_id: ctx.session.accountId, kind: 'task_preparation',
    title: task.title,
    context: { task_preparation: { task: Object.assign({}, task), kind: body.kind, request_id: body.id } },
  });
  executions.records(ctx.store).set(executionId, record);
  s.byTask.set(task.id, { execution_id: executionId, kind: body.kind, request_id: body.id, overrides: null });
  const reply = {
    protocol: 1,
    receipt: { request_id: body.id, rejected: false, execution_id: executionId },
    preparation: document(ctx.store, w, task.id),
  };
  return answer(reply);
}

function read(ctx, match) {
  const w = ctx.workspace;
  const task = findTask(w, match[1]);
  return { status: 200, json: { protocol: 1, preparation: document(ctx.store, w, task.id) } };
}

const routes = [
  { method: 'POST', path: /^\/api\/native\/tasks\/([^/]+)\/preparation$/, auth: true, handler: request },
  { method: 'GET', path: /^\/api\/native\/tasks\/([^/]+)\/preparation$/, auth: true, handler: read },
];

function control(ctx, demoWorkspace) {
  const w = demoWorkspace();
  const s = state(w);
  if (ctx.method === 'PUT' && ctx.path === '/__control/preparations/reject-next') {
    const body = jsonBody(ctx);
    s.rejectNext = { reason: typeof body.reason === 'string' ? body.reason : undefined };
    return { status: 200, json: { ok: true } };
  }
  if (ctx.method === 'GET' && ctx.path === '/__control/preparations') {
    const documents = {};
    for (const id of s.byTask.keys()) documents[id] = document(ctx.store, w, id);
    return { status: 200, json: { requests: [...s.requests.entries()].map(([id, r]) => ({ id, task_id: r.task_id, body: r.body })), documents } };
  }
  const match = /^\/__control\/preparations\/([^/]+)$/.exec(ctx.path);
  if (match && ctx.method === 'PATCH') {
    const task = tasks.find(w, match[1]);
    const body = jsonBody(ctx);
    let entry = s.byTask.get(task.id);
    if (!entry) {
      entry = { execution_id: crypto.randomUUID(), kind: body.kind || 'email', request_id: null, overrides: null };
      s.byTask.set(task.id, entry);
    }
    entry.overrides = Object.assign(entry.overrides || {}, body);
    return { status: 200, json: { preparation: document(ctx.store, w, task.id) } };
  }
  throw new HttpError(404, 'No such control endpoint.');
}

module.exports = { routes, control, document };
