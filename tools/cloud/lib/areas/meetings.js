'use strict';
// Meetings: an entity's meetings (listed, and written under revisions by a
// PUT to an id the client chose), and the meeting work the local worker
// does: proposals and bookings queued as executions under their request id,
// the proposal document of an entity, and the owner's answers to a question.
// A repeated request id answers 409 with the same receipt; a repeated answer
// message id answers {"ok": true} and creates nothing.
const { HttpError, jsonBody } = require('../http');
const executions = require('./executions');
const calendarData = require('./calendar-data');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const TEXTS = ['title', 'starts_at', 'ends_at', 'timezone', 'participants', 'status', 'agenda', 'minutes',
  'minutes_state', 'transcript', 'source_url', 'transcript_url', 'calendar_id'];

const copy = (value) => JSON.parse(JSON.stringify(value));

function state(store) {
  if (!store.meetingWork) {
    store.meetingWork = { requests: new Map(), documents: new Map(), answers: new Map(), rejectNext: null, applied: new Set() };
  }
  return store.meetingWork;
}

function meetingsOf(w, entity) {
  if (!w.meetings) w.meetings = {};
  if (!w.meetings[entity]) w.meetings[entity] = seedMeetings(w, entity);
  return w.meetings[entity];
}

function seedMeetings(w, entity) {
  const index = (w.clients || []).findIndex((c) => c.id === entity);
  if (index !== 0 && index !== 1) return [];
  const name = w.clients[index].name;
  return [
    {
      id: `${entity.slice(0, 8)}-0000-4000-8000-000000000001`, title: `Kick-off with ${name}`,
      starts_at: '2026-01-12 10:00', ends_at: '2026-01-12 11:00', timezone: 'Europe/Sofia',
      participants: 'owner@sylvarin.test, contact@example.test', status: 'done',
      agenda: '1. Goals\n2. Timeline', minutes: 'Agreed on a pilot in February.', minutes_state: 'ready',
      transcript: '', source_url: '', transcript_url: '', calendar_id: 'work@stand-in.test', revision: 3,
    },
    {
      id: `${entity.slice(0, 8)}-0000-4000-8000-000000000002`, title: 'Pilot review',
      starts_at: '2026-02-20 14:00', ends_at: '2026-02-20 15:00', timezone: 'Europe/Sofia',
      participants: 'owner@sylvarin.test', status: 'scheduled', agenda: '', minutes: '', minutes_state: 'missing',
      transcript: '', source_url: '', transcript_url: '', calendar_id: '', revision: 1,
    },
  ];
}

function entityName(w, entity) {
  const client = (w.clients || []).find((c) => c.id === entity);
  return client ? client.name : 'the client';
}

// The proposal the local worker's run stands for: its own JSON result when it
// left one (a bare text, or the reply the run saved, whose `result` text is
// the proposal as a JSON object), else a plain proposal for the entity.
function proposalResult(w, record, entity) {
  const saved = record.result;
  const text = saved && typeof saved === 'object' && typeof saved.result === 'string' ? saved.result : saved;
  if (typeof text === 'string') {
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) return Object.assign({ entity_id: entity }, parsed);
    } catch (e) { /* a plain text result */ }
  }
  if (saved && typeof saved === 'object' && typeof saved.result !== 'string') return Object.assign({ entity_id: entity }, saved);
  const tomorrow = new Date(Date.now() + 86400000).toISOString().slice(0, 10);
  return {
    entity_id: entity, guests: ['contact@example.test'], title: `Catch-up with ${entityName(w, entity)}`,
    purpose: 'Review the pilot and agree the next steps.', agenda: '1. Results so far\n2. Next steps',
    slots: [{ date: tomorrow, time: '10:00' }], timezone: 'Europe/Sofia', duration: 30, mode: 'online',
    location: '', summary: 'A short online catch-up.', rationale: 'The last meeting was weeks ago.',
  };
}

// Applies completed bookings once: the meeting is added to the entity and an
// event to the primary calendar.
function settle(store, w, accountId) {
  const s = state(store);
  for (const [id, request] of s.requests) {
    if (request.kind !== 'booking' || s.applied.has(id) || request.account !== accountId) continue;
    const record = executions.lookup(store, id);
    if (!record || record.state !== 'completed') continue;
    s.applied.add(id);
    const m = request.body.meeting_request || {};
    const entity = String(m.entity_id || '');
    const slot = Array.isArray(m.slots) && m.slots[0] ? m.slots[0] : {};
    const startsAt = `${slot.date || ''} ${slot.time || ''}`.trim();
    const meeting = {
      id: id, title: String(m.title || 'Meeting'), starts_at: startsAt, ends_at: '', timezone: String(m.timezone || ''),
      participants: Array.isArray(m.guests) ? m.guests.join(', ') : '', status: 'scheduled',
      agenda: String(m.agenda || ''), minutes: '', minutes_state: 'missing', transcript: '', source_url: '',
      transcript_url: '', calendar_id: 'work@stand-in.test', revision: 1,
    };
    meetingsOf(w, entity).push(meeting);
    try {
      calendarData.addBookedEvent(w, meeting, slot, Number(m.duration) || 30);
    } catch (e) { /* a slot the calendar cannot read books the meeting without an event */ }
  }
}

function receipt(id) { return { protocol: 1, receipt: { request_id: id, execution_id: id } }; }

function queueRequest(ctx, kind) {
  const body = jsonBody(ctx);
  const s = state(ctx.store);
  const id = typeof body.id === 'string' ? body.id.toLowerCase() : '';
  if (!UUID.test(id)) throw new HttpError(400, 'A meeting request needs an id.');
  if (typeof body.worker_id !== 'string' || typeof body.connection_id !== 'string' || !Number.isInteger(body.worker_revision)) {
    throw new HttpError(400, 'A meeting request needs its local worker.');
  }
  const existing = s.requests.get(id);
  if (existing) {
    return { status: 409, json: existing.reply };
  }
  let entity;
  if (kind === 'proposal') {
    const p = body.meeting_proposal || {};
    entity = String(p.entity_id || '');
  } else {
    const m = body.meeting_request || {};
    entity = String(m.entity_id || '');
    if (!UUID.test(String(body.proposal_id || ''))) throw new HttpError(400, 'A booking names its proposal.');
  }
  if (!(ctx.workspace.clients || []).some((c) => c.id === entity)) throw new HttpError(404, 'No such client.');
  if (s.rejectNext !== null) {
    const reason = s.rejectNext;
    s.rejectNext = null;
    const reply = { protocol: 1, receipt: { request_id: id, rejected: true } };
    if (reason) reply.receipt.reason = reason;
    s.requests.set(id, { kind, body, reply, account: ctx.session.accountId, entity });
    return { status: 200, json: reply };
  }
  const reply = receipt(id);
  s.requests.set(id, { kind, body, reply, account: ctx.session.accountId, entity });
  const all = executions.records(ctx.store);
  const record = {
    id, lease: null, state: 'queued', message: null, title_pending: false, files: [],
    titles: [], results: [], completions: [], progress: [], acknowledgements: [], updates: [],
    prepared_skills: [], business: [], account: ctx.session.accountId,
    kind: kind === 'proposal' ? 'meeting_proposal' : 'meeting_booking',
    context: kind === 'proposal'
      ? { entity_id: entity, note: String((body.meeting_proposal || {}).note || ''), instruction: `Propose a meeting with ${entityName(ctx.workspace, entity)}.` }
      : { entity_id: entity, meeting_request: body.meeting_request, proposal_id: body.proposal_id, instruction: 'Book the reviewed meeting and invite the guests.' },
    messages: [], question: null, title: null, result: null,
    worker_id: body.worker_id, connection_id: body.connection_id, created: Date.now(),
  };
  all.set(id, record);
  if (kind === 'proposal') {
    const previous = s.documents.get(entity);
    s.documents.set(entity, {
      id, entity, previousResult: previous && previous.result ? previous.result : null,
      message: 'Reviewing the relationship and checking availability.',
    });
  }
  return { status: 202, json: reply };
}

function proposalDocument(ctx, match) {
  const entity = decodeURIComponent(match[1]);
  if (!(ctx.workspace.clients || []).some((c) => c.id === entity)) throw new HttpError(404, 'No such client.');
  settle(ctx.store, ctx.workspace, ctx.session.accountId);
  const s = state(ctx.store);
  const doc = s.documents.get(entity);
  const prep = (ctx.workspace.meetingPreparations || {})[entity] || defaultPreparation(ctx.workspace, entity);
  // An entity without a saved preparation has none in the document.
  const json = prep === undefined ? {} : { preparation: copy(prep) };
  if (!doc) return { status: 200, json };
  json.id = doc.id;
  json.message = doc.message;
  const record = executions.lookup(ctx.store, doc.id);
  if (record && record.state === 'completed') {
    doc.result = doc.result || proposalResult(ctx.workspace, record, entity);
    json.result = copy(doc.result);
  } else if (doc.previousResult) {
    json.previous = copy(doc.previousResult);
  }
  if (doc.resultOverride) json.result = copy(doc.resultOverride);
  return { status: 200, json };
}

function defaultPreparation(w, entity) {
  const index = (w.clients || []).findIndex((c) => c.id === entity);
  if (index !== 0) return undefined;
  return {
    updated_at: 1767225600, refreshing: false,
    change: ['The pilot started on 2 February.', 'Two new contacts joined.'],
    topics: 'How the pilot is going.', decision: ['Whether to extend the pilot'], timing: 'Within two weeks.',
  };
}

function nativeAgent(ctx, match) {
  const record = executions.lookup(ctx.store, decodeURIComponent(match[1]));
  if (!record || (record.account && record.account !== ctx.session.accountId)) throw new HttpError(404, 'No such execution.');
  return {
    status: 200,
    json: { id: record.id, state: record.state, native_worker_id: record.worker_id, connection_id: record.connection_id },
  };
}

function answer(ctx, match) {
  const record = executions.lookup(ctx.store, decodeURIComponent(match[1]));
  if (!record || (record.account && record.account !== ctx.session.accountId)) throw new HttpError(404, 'No such execution.');
  const body = jsonBody(ctx);
  const s = state(ctx.store);
  const messageId = String(body.message_id || '');
  if (!UUID.test(messageId)) throw new HttpError(400, 'An answer needs a message id.');
  if (s.answers.has(messageId)) return { status: 200, json: { ok: true, message_id: messageId } };
  if (typeof body.message !== 'string' || body.message.trim() === '') throw new HttpError(400, 'An answer needs a message.');
  // The question as the work's document shows it (a question the run saved
  // gets its id there).
  const asked = executions.question(record);
  if (!asked || asked.id !== body.question_id) throw new HttpError(409, 'This question was already answered.');
  s.answers.set(messageId, record.id);
  record.question = null;
  if (record.state === 'queued') {
    // The run that asked has ended: the work is queued again for the worker,
    // with the answer as its next turn.
    record.lease = null;
    record.context = Object.assign({}, record.context, {
      conversation_turn: { message_id: messageId, instruction: body.message },
    });
  } else {
    // A run still under way reads the answer as an owner message.
    record.messages.push({ message_id: messageId, message: body.message, files: [], acknowledged: false });
  }
  return { status: 200, json: { ok: true, message_id: messageId } };
}

function listMeetings(ctx, match) {
  const entity = decodeURIComponent(match[1]);
  if (!(ctx.workspace.clients || []).some((c) => c.id === entity)) throw new HttpError(404, 'No such client.');
  settle(ctx.store, ctx.workspace, ctx.session.accountId);
  return { status: 200, json: { meetings: copy(meetingsOf(ctx.workspace, entity)) } };
}

function putMeeting(ctx, match) {
  const entity = decodeURIComponent(match[1]);
  const id = decodeURIComponent(match[2]);
  if (!(ctx.workspace.clients || []).some((c) => c.id === entity)) throw new HttpError(404, 'No such client.');
  if (!id) throw new HttpError(404, 'No such meeting.');
  const body = jsonBody(ctx);
  const data = body.data;
  if (!data || typeof data !== 'object' || Array.isArray(data)) throw new HttpError(400, 'A meeting needs its data.');
  if (!Number.isInteger(body.revision)) throw new HttpError(400, 'A meeting change needs its revision.');
  const list = meetingsOf(ctx.workspace, entity);
  const index = list.findIndex((m) => m.id === id);
  const clean = {};
  for (const key of TEXTS) clean[key] = typeof data[key] === 'string' ? data[key] : '';
  if (index < 0) {
    if (body.revision !== 0) throw new HttpError(409, 'This meeting was changed elsewhere. Reload it.');
    const meeting = Object.assign({ id }, clean, { revision: 1 });
    list.push(meeting);
    return { status: 201, json: { meeting: copy(meeting) } };
  }
  const stored = list[index];
  // A repeated creation (revision 0) of the very same meeting is accepted as done.
  const same = TEXTS.every((key) => (stored[key] || '') === clean[key]);
  if (body.revision === 0 && same) return { status: 200, json: { meeting: copy(stored) } };
  if (body.revision !== stored.revision) throw new HttpError(409, 'This meeting was changed elsewhere. Reload it.');
  list[index] = Object.assign({}, stored, clean, { revision: stored.revision + 1 });
  return { status: 200, json: { meeting: copy(list[index]) } };
}

const routes = [
  { method: 'POST', path: /^\/api\/native\/meetings\/proposals$/, auth: true, handler: (ctx) => queueRequest(ctx, 'proposal') },
  { method: 'POST', path: /^\/api\/native\/meetings\/bookings$/, auth: true, handler: (ctx) => queueRequest(ctx, 'booking') },
  { method: 'GET', path: /^\/api\/agents\/meeting-proposal\/([^/]+)$/, auth: true, handler: proposalDocument },
  { method: 'GET', path: /^\/api\/native\/agents\/([^/]+)$/, auth: true, handler: nativeAgent },
  { method: 'POST', path: /^\/api\/agents\/([^/]+)\/answer$/, auth: true, handler: answer },
  { method: 'GET', path: /^\/api\/clients\/([^/]+)\/meetings$/, auth: true, handler: listMeetings },
  { method: 'PUT', path: /^\/api\/clients\/([^/]+)\/meetings\/([^/]*)$/, auth: true, handler: putMeeting },
];

// Controls, under /__control/meetings:
//   PATCH /__control/meetings {"reject_next": reason|"" , "email"?,
//     "result": {entity id: proposal}, "preparation": {entity id: object|null},
//     "meetings": {entity id: [...]}}
//   GET   /__control/meetings  the requests seen and the answers given
function control(ctx) {
  const s = state(ctx.store);
  if (ctx.method === 'GET') {
    return {
      status: 200,
      json: {
        requests: [...s.requests.entries()].map(([id, r]) => ({ id, kind: r.kind, entity: r.entity, body: r.body })),
        answers: [...s.answers.entries()].map(([message, work]) => ({ message_id: message, work_id: work })),
      },
    };
  }
  if (ctx.method !== 'PATCH') throw new HttpError(405, 'This method is not allowed here.');
  const body = jsonBody(ctx);
  const account = ctx.store.accounts.get(String(body.email || 'owner@sylvarin.test').toLowerCase());
  if (!account) throw new HttpError(404, 'No such account.');
  const w = ctx.store.workspace(account.id);
  if ('reject_next' in body) s.rejectNext = body.reject_next === null ? null : String(body.reject_next);
  if (body.result) {
    for (const [entity, proposal] of Object.entries(body.result)) {
      const doc = s.documents.get(entity);
      if (doc) doc.resultOverride = proposal;
    }
  }
  if (body.preparation) {
    w.meetingPreparations = w.meetingPreparations || {};
    for (const [entity, prep] of Object.entries(body.preparation)) w.meetingPreparations[entity] = prep || undefined;
  }
  if (body.meetings) {
    w.meetings = w.meetings || {};
    for (const [entity, list] of Object.entries(body.meetings)) w.meetings[entity] = copy(list);
  }
  return { status: 200, json: { ok: true } };
}

// Whether `id` names meeting work (a proposal or a booking), whose native
// record and answers this area serves on the chat's shared paths.
function owns(store, id) {
  const key = decodeURIComponent(id);
  if (state(store).requests.has(key)) return true;
  const record = executions.lookup(store, key);
  return Boolean(record && typeof record.kind === 'string' && record.kind.startsWith('meeting'));
}

module.exports = { owns, nativeAgent, answer, routes, control, settle };
