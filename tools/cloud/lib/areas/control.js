'use strict';
// The control endpoints of tests and development, under /__control/. The
// application can never reach them: its client sends nothing outside /api/
// and /assets/.
const { HttpError, jsonBody } = require('../http');
const logos = require('./logos');
const native = require('./native');
const executions = require('./executions');
const chatfiles = require('./chatfiles');
const skills = require('./skills');
const chat = require('./chat');
const tasks = require('./tasks');
const preparations = require('./preparations');

function demoWorkspace(ctx) {
  const account = ctx.store.accounts.get('owner@sylvarin.test');
  if (!account) throw new HttpError(404, 'No such account.');
  return ctx.store.workspace(account.id);
}
const records = require('./records');
const calendar = require('./calendar');
const meetings = require('./meetings');
const mail = require('./mail');
const mailboxes = require('./mailboxes');
const linkedin = require('./linkedin');

function handle(ctx) {
  const { method, path } = ctx;
  if (path.startsWith('/__control/logos')) {
    const answer = logos.control(ctx, jsonBody(ctx));
    if (answer) return answer;
  }
  if (method === 'PUT' && path === '/__control/faults') {
    ctx.service.faults.replace(jsonBody(ctx).faults || []);
    return { status: 200, json: { ok: true } };
  }
  if (method === 'GET' && path === '/__control/log') {
    return { status: 200, json: { entries: ctx.service.log.entries } };
  }
  if (method === 'DELETE' && path === '/__control/log') {
    ctx.service.log.clear();
    return { status: 200, json: { ok: true } };
  }
  if (method === 'POST' && path === '/__control/expire-sessions') {
    ctx.store.expireAllSessions();
    return { status: 200, json: { ok: true } };
  }
  if (method === 'POST' && path === '/__control/release') {
    ctx.service.releaseHeld();
    return { status: 200, json: { ok: true } };
  }
  // Test fixtures: replaces the named lists of the demo account's workspace
  // ("vezivud", "clients", "groups") and its "rootName".
  if (method === 'PATCH' && path === '/__control/workspace') {
    const body = jsonBody(ctx);
    const account = ctx.store.accounts.get(String(body.email || 'owner@sylvarin.test').toLowerCase());
    if (!account) throw new HttpError(404, 'No such account.');
    const w = ctx.store.workspace(account.id);
    for (const key of ['vezivud', 'clients', 'groups', 'rootName', 'rootLogo', 'tasks']) if (key in body) w[key] = body[key];
    return { status: 200, json: { ok: true } };
  }
  // Reads an account's entities (removed ones included) and the meetings
  // kept for them, as the service holds them (tests check what was saved).
  if (method === 'GET' && path === '/__control/workspace') {
    const account = ctx.store.accounts.get(String(ctx.query.get('email') || 'owner@sylvarin.test').toLowerCase());
    if (!account) throw new HttpError(404, 'No such account.');
    const w = ctx.store.workspace(account.id);
    return { status: 200, json: { account_id: account.id, clients: w.clients || [], meetings: w.meetings || {} } };
  }
  if (method === 'POST' && path === '/__control/reset') {
    ctx.service.reset();
    return { status: 200, json: { ok: true } };
  }
  if (path === '/__control/skills' || path.startsWith('/__control/skills/')) return skills.control(ctx);
  if (path === '/__control/calendar') return calendar.control(ctx);
  if (path === '/__control/meetings') return meetings.control(ctx);
  if (path.startsWith('/__control/executions/')) return executions.control(ctx);
  if (path === '/__control/chatfiles' || path.startsWith('/__control/chatfiles/')) return chatfiles.control(ctx);
  if (path === '/__control/tasks' || path.startsWith('/__control/tasks/')) {
    const answer = tasks.control(ctx, () => demoWorkspace(ctx));
    if (answer) return answer;
  }
  if (path.startsWith('/__control/preparations')) return preparations.control(ctx, () => demoWorkspace(ctx));
  if (path === '/__control/records' || path.startsWith('/__control/records/')) return records.control(ctx);
  if (path === '/__control/native' || path.startsWith('/__control/native/')) return native.control(ctx);
  if (path === '/__control/chat' || path.startsWith('/__control/chat/')) return chat.control(ctx);
  // The mailboxes take PATCH; the mail review GET and PUT.
  if (path === '/__control/mail') { const answer = mailboxes.control(ctx); if (answer) return answer; }
  if (path === '/__control/mail' || path.startsWith('/__control/mail/')) return mail.control(ctx);
  if (path.startsWith('/__control/linkedin')) { const answer = linkedin.control(ctx); if (answer) return answer; }
  throw new HttpError(404, 'No such control endpoint.');
}

module.exports = { handle };
