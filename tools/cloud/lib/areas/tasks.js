'use strict';
// Tasks: the filtered, paged list, creation under a client-chosen id, changes
// under the task's revision, each answered with an event id, and the undo of
// one such event. Stored statuses are "open", "done" and "dismissed"; the
// filter "snoozed" lists open tasks whose snooze day lies after the service's
// day in Europe/Sofia, "next" the other open ones.
//   PUT  /__control/tasks/day   {day: "yyyy-mm-dd" | null}  fixes the service's day (null: the real one)
//   GET  /__control/tasks       every task and event of the demo account
const crypto = require('crypto');
const { HttpError, jsonBody } = require('../http');
const { page } = require('../paging');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const DAY = /^\d{4}-\d{2}-\d{2}$/;
const STATUSES = new Set(['open', 'done', 'dismissed']);
const PRIORITIES = new Set(['high', 'normal', 'low']);
const TEXT_FIELDS = ['client_id', 'title', 'reason', 'outcome', 'due_on', 'priority'];
const CHANGED = 'This task changed. Reload it.';

let fixedDay = null;

function sofiaDay(date) {
  const parts = new Intl.DateTimeFormat('en-CA', {
    timeZone: 'Europe/Sofia', year: 'numeric', month: '2-digit', day: '2-digit',
  }).formatToParts(date || new Date());
  const get = (t) => parts.find((p) => p.type === t).value;
  return `${get('year')}-${get('month')}-${get('day')}`;
}
function today() { return fixedDay || sofiaDay(); }
// The day `offset` days from today.
function dayFrom(offset) {
  const [y, m, d] = today().split('-').map(Number);
  return new Date(Date.UTC(y, m - 1, d) + offset * 86400000).toISOString().slice(0, 10);
}

function isSnoozed(task) {
  return task.status === 'open' && typeof task.snoozed_until === 'string' && task.snoozed_until > today();
}
function matches(task, filter) {
  if (filter === 'snoozed') return isSnoozed(task);
  if (filter === 'next') return task.status === 'open' && !isSnoozed(task);
  if (filter === 'all') return true;
  return task.status === filter;
}

function events(w) {
  if (!w.taskEvents) w.taskEvents = new Map();
  return w.taskEvents;
}
function find(w, raw) {
  const id = decodeURIComponent(raw);
  const task = w.tasks.find((t) => t.id === id);
  if (!task) throw new HttpError(404, 'This task does not exist.');
  return task;
}
function requireRevision(body, task) {
  if (!Number.isInteger(body.revision)) throw new HttpError(400, 'The change has no revision.');
  if (body.revision !== task.revision) throw new HttpError(409, CHANGED, { task });
}
function snapshot(task) {
  const copy = Object.assign({}, task);
  delete copy.revision;
  return copy;
}
function record(w, task, before) {
  const id = crypto.randomUUID();
  events(w).set(id, { id, task_id: task.id, before, revision: task.revision, undone: false });
  return id;
}

function list(ctx) {
  const filter = ctx.query.get('status') || 'next';
  let tasks = ctx.workspace.tasks.filter((t) => matches(t, filter));
  if (ctx.query.has('client_id')) tasks = tasks.filter((t) => t.client_id === ctx.query.get('client_id'));
  const { slice, next } = page(tasks, ctx.query, 200);
  const json = { tasks: slice };
  if (next) json.next = next;
  return { status: 200, json };
}

function create(ctx) {
  const w = ctx.workspace;
  const body = jsonBody(ctx);
  if (typeof body.id !== 'string' || !UUID.test(body.id)) throw new HttpError(400, 'The task id is not valid.');
  for (const key of TEXT_FIELDS) {
    if (typeof body[key] !== 'string') throw new HttpError(400, 'The task is not complete.');
  }
  if (body.title.length === 0 || body.client_id.length === 0) throw new HttpError(400, 'The task needs an action and an entity.');
  const status = body.status === undefined ? 'open' : body.status;
  if (!STATUSES.has(status)) throw new HttpError(400, 'The task status is not valid.');
  if (body.due_on !== '' && !DAY.test(body.due_on)) throw new HttpError(400, 'The due date is not valid.');
  const existing = w.tasks.find((t) => t.id === body.id);
  if (existing) {
    // A repeat of the same creation is answered with the task; another body
    // under the same id is a conflict.
    const same = TEXT_FIELDS.every((k) => existing.created_with[k] === body[k]) && existing.created_with.status === status;
    if (!same) throw new HttpError(409, 'Another task already has this id.');
    return { status: 200, json: { task: existing } };
  }
  const task = { id: body.id, status, created_at: Math.floor(Date.now() / 1000), revision: 1 };
  for (const key of TEXT_FIELDS) task[key] = body[key];
  Object.defineProperty(task, 'created_with', { value: Object.assign({ status }, body), enumerable: false });
  w.tasks.push(task);
  return { status: 201, json: { task } };
}

function change(ctx, match) {
  const w = ctx.workspace;
  const task = find(w, match[1]);
  const body = jsonBody(ctx);
  requireRevision(body, task);
  const before = snapshot(task);
  if ('status' in body) {
    if (!STATUSES.has(body.status)) throw new HttpError(400, 'The task status is not valid.');
    task.status = body.status;
    delete task.snoozed_until;
  }
  if ('snoozed_until' in body) {
    if (typeof body.snoozed_until !== 'string' || !DAY.test(body.snoozed_until)) {
      throw new HttpError(400, 'The snooze date is not valid.');
    }
    task.snoozed_until = body.snoozed_until;
  }
  for (const key of TEXT_FIELDS) {
    if (!(key in body)) continue;
    if (typeof body[key] !== 'string') throw new HttpError(400, 'The task change is not valid.');
    if (key === 'due_on' && body.due_on !== '' && !DAY.test(body.due_on)) throw new HttpError(400, 'The due date is not valid.');
    if (key === 'priority' && body.priority !== '' && !PRIORITIES.has(body.priority)) {
      throw new HttpError(400, 'The priority is not valid.');
    }
    task[key] = body[key];
  }
  task.revision += 1;
  task.updated_at = Math.floor(Date.now() / 1000);
  return { status: 200, json: { task, event_id: record(w, task, before) } };
}

function undo(ctx, match) {
  const w = ctx.workspace;
  const task = find(w, match[1]);
  const body = jsonBody(ctx);
  const event = typeof body.event_id === 'string' ? events(w).get(body.event_id) : null;
  if (!event || event.task_id !== task.id) throw new HttpError(404, 'This change cannot be undone.');
  // An undo repeated after its reply was lost changes nothing more.
  if (event.undone) return { status: 200, json: { task, undone: event.id } };
  requireRevision(body, task);
  const revision = task.revision;
  for (const key of Object.keys(task)) delete task[key];
  Object.assign(task, event.before, { revision: revision + 1 });
  event.undone = true;
  return { status: 200, json: { task, undone: event.id } };
}

const routes = [
  { method: 'GET', path: /^\/api\/tasks$/, auth: true, handler: list },
  { method: 'POST', path: /^\/api\/tasks$/, auth: true, handler: create },
  { method: 'PATCH', path: /^\/api\/tasks\/([^/]+)$/, auth: true, handler: change },
  { method: 'POST', path: /^\/api\/tasks\/([^/]+)\/undo$/, auth: true, handler: undo },
];

function control(ctx, demoWorkspace) {
  if (ctx.method === 'PUT' && ctx.path === '/__control/tasks/day') {
    const body = jsonBody(ctx);
    if (body.day !== null && !(typeof body.day === 'string' && DAY.test(body.day))) {
      throw new HttpError(400, 'The day is not valid.');
    }
    fixedDay = body.day;
    return { status: 200, json: { day: today() } };
  }
  if (ctx.method === 'GET' && ctx.path === '/__control/tasks') {
    const w = demoWorkspace();
    return { status: 200, json: { day: today(), tasks: w.tasks, events: [...events(w).values()] } };
  }
  return null;
}

function resetDay() { fixedDay = null; }

module.exports = { routes, control, today, dayFrom, sofiaDay, resetDay, find };
