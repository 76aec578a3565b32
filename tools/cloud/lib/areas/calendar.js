'use strict';
// The owner's connected calendars, read-only: the connection, the calendar
// list and the events of a day range (both paged by cursor), and one event's
// details (the data itself: calendar-data.js).
const { HttpError, jsonBody } = require('../http');
const { encodeCursor } = require('../paging');
const { dayKey, addDays } = require('../days');
const { ZONE, calendarOf } = require('./calendar-data');
const meetings = require('./meetings');

const CALENDAR_PAGE = 2;
const EVENT_PAGE = 25;

const copy = (value) => JSON.parse(JSON.stringify(value));

// The offset a cursor names; 0 for the first page.
function offsetOf(cursor) {
  if (!cursor) return 0;
  try {
    const value = JSON.parse(Buffer.from(cursor, 'base64url').toString('utf8'));
    if (Number.isInteger(value.o) && value.o >= 0) return value.o;
  } catch (e) { /* fall through */ }
  throw new HttpError(400, 'The page cursor is not valid.');
}

function pageOf(items, cursor, size, repeat) {
  const offset = offsetOf(cursor);
  const slice = items.slice(offset, offset + size);
  const more = offset + size < items.length;
  // A fault for tests: every page names the same next cursor.
  if (repeat) return { items: slice, next: encodeCursor(size) };
  return more ? { items: slice, next: encodeCursor(offset + size) } : { items: slice };
}

function inRange(event, start, end, zone) {
  if (event.start && typeof event.start.date === 'string') {
    const last = event.end && typeof event.end.date === 'string' ? event.end.date : addDays(event.start.date, 1);
    return event.start.date < end && last > start;
  }
  const from = dayKey(new Date(event.start.dateTime), zone);
  const to = dayKey(new Date(event.end.dateTime), zone);
  return from < end && to >= start;
}

const DAY = /^\d{4}-\d{2}-\d{2}$/;

const routes = [
  {
    method: 'GET', path: /^\/api\/calendar\/connection$/, auth: true,
    handler: (ctx) => ({ status: 200, json: copy(calendarOf(ctx.workspace).connection) }),
  },
  {
    method: 'GET', path: /^\/api\/calendar\/calendars$/, auth: true,
    handler: (ctx) => {
      const c = calendarOf(ctx.workspace);
      if (!c.connection.connected) throw new HttpError(409, 'Connect Google Calendar first.');
      return { status: 200, json: pageOf(copy(c.calendars), ctx.query.get('cursor'), CALENDAR_PAGE, c.repeatCursor === 'calendars') };
    },
  },
  {
    method: 'GET', path: /^\/api\/calendar\/events$/, auth: true,
    handler: (ctx) => {
      meetings.settle(ctx.store, ctx.workspace, ctx.session.accountId);
      const c = calendarOf(ctx.workspace);
      const calendar = ctx.query.get('calendar') || '';
      const start = ctx.query.get('start') || '';
      const end = ctx.query.get('end') || '';
      const zone = ctx.query.get('timezone') || ZONE;
      if (!DAY.test(start) || !DAY.test(end) || start >= end) throw new HttpError(400, 'The day range is not valid.');
      try { dayKey(new Date(), zone); } catch (e) { throw new HttpError(400, 'The time zone is not valid.'); }
      if (!c.calendars.some((entry) => entry.id === calendar)) throw new HttpError(404, 'No such calendar.');
      const items = (c.events[calendar] || []).filter((e) => inRange(e, start, end, zone));
      return { status: 200, json: pageOf(copy(items), ctx.query.get('cursor'), EVENT_PAGE, c.repeatCursor === 'events') };
    },
  },
  {
    method: 'GET', path: /^\/api\/calendar\/event$/, auth: true,
    handler: (ctx) => {
      const c = calendarOf(ctx.workspace);
      const list = c.events[ctx.query.get('calendar') || ''] || [];
      const event = list.find((e) => e.id === ctx.query.get('event'));
      if (!event) throw new HttpError(404, 'No such event.');
      const json = { event: copy(event) };
      if (event.recurringEventId && c.series[event.recurringEventId]) json.series = copy(c.series[event.recurringEventId]);
      return { status: 200, json };
    },
  },
];

// PATCH /__control/calendar {"email"?, "connection"?: {fields}, "calendars"?:
// [...], "events"?: {calendar id: [...]}, "series"?: {...}, "repeat_cursor"?:
// "calendars" | "events" | ""} changes an account's calendar data; the fields
// of "connection" are merged into the connection.
function control(ctx) {
  const body = jsonBody(ctx);
  const account = ctx.store.accounts.get(String(body.email || 'owner@sylvarin.test').toLowerCase());
  if (!account) throw new HttpError(404, 'No such account.');
  const c = calendarOf(ctx.store.workspace(account.id));
  if (ctx.method !== 'PATCH' || ctx.path !== '/__control/calendar') throw new HttpError(404, 'No such control endpoint.');
  if (body.connection) Object.assign(c.connection, body.connection);
  if (Array.isArray(body.calendars)) c.calendars = copy(body.calendars);
  if (body.events) c.events = copy(body.events);
  if (body.series) c.series = copy(body.series);
  if ('repeat_cursor' in body) c.repeatCursor = String(body.repeat_cursor || '');
  return { status: 200, json: { ok: true, today: dayKey(new Date(), ZONE) } };
}

module.exports = { routes, control };
