'use strict';
// The owner's connected calendars, read-only: the connection, the calendar
// list and the events of a day range (both paged by cursor), and one event's
// details. Seeded around today in the connection's zone, so the client shows
// a living week: overlapping meetings, an all-day span, a cancelled and a
// weekly event, a conference with a PIN and an HTML description.
const { HttpError, jsonBody } = require('../http');
const { encodeCursor } = require('../paging');
const { seededUuid } = require('../ids');

const ZONE = 'Europe/Sofia';
const CALENDAR_PAGE = 2;
const EVENT_PAGE = 25;

const copy = (value) => JSON.parse(JSON.stringify(value));

// "yyyy-MM-dd" of an instant in a zone.
function dayKey(instant, zone) {
  return new Intl.DateTimeFormat('en-CA', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit' })
    .format(instant);
}

// Minutes ahead of UTC of a zone at an instant.
function offsetMinutes(zone, instant) {
  const text = new Intl.DateTimeFormat('en-US', { timeZone: zone, timeZoneName: 'longOffset' })
    .formatToParts(instant).find((p) => p.type === 'timeZoneName').value;
  const m = /GMT([+-])(\d{2}):(\d{2})/.exec(text);
  if (!m) return 0;
  return (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3]));
}

function pad(n) { return String(n).padStart(2, '0'); }

// The RFC 3339 text of a wall time in a zone, with the zone's offset then.
function wallTime(zone, key, hour, minute) {
  const [y, mo, d] = key.split('-').map(Number);
  let guess = Date.UTC(y, mo - 1, d, hour, minute);
  for (let i = 0; i < 2; i++) guess = Date.UTC(y, mo - 1, d, hour, minute) - offsetMinutes(zone, new Date(guess)) * 60000;
  const offset = offsetMinutes(zone, new Date(guess));
  const sign = offset < 0 ? '-' : '+';
  const abs = Math.abs(offset);
  return `${key}T${pad(hour)}:${pad(minute)}:00${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

function addDays(key, days) {
  const [y, mo, d] = key.split('-').map(Number);
  return new Date(Date.UTC(y, mo - 1, d + days)).toISOString().slice(0, 10);
}

function timed(id, summary, day, from, to, extra) {
  return Object.assign({
    id, summary, status: 'confirmed',
    start: { dateTime: wallTime(ZONE, day, from[0], from[1]), timeZone: ZONE },
    end: { dateTime: wallTime(ZONE, to[2] ? addDays(day, to[2]) : day, to[0], to[1]), timeZone: ZONE },
    htmlLink: `https://calendar.stand-in.test/event?eid=${id}`,
  }, extra || {});
}

function allDay(id, summary, first, days, extra) {
  return Object.assign({
    id, summary, status: 'confirmed', start: { date: first }, end: { date: addDays(first, days) },
    htmlLink: `https://calendar.stand-in.test/event?eid=${id}`,
  }, extra || {});
}

function seedCalendar(today) {
  const monday = addDays(today, -((new Date(`${today}T12:00:00Z`).getUTCDay() + 6) % 7));
  const work = 'work@stand-in.test';
  const family = seededUuid('calendar-family') + '@group.stand-in.test';
  const holidays = 'en.bulgarian#holiday@group.stand-in.test';
  const events = {
    [work]: [
      timed('standup-' + today, 'Team stand-up', today, [9, 0], [9, 30], {
        recurringEventId: 'standup', organizer: { displayName: 'Mira Petrova', email: 'mira@stand-in.test' },
      }),
      timed('review-' + today, 'Design review', today, [9, 15], [11, 0], {
        location: 'Room 4, Vitosha Blvd 12',
        hangoutLink: 'https://meet.stand-in.test/abc-defg-hij',
        conferenceData: {
          entryPoints: [
            { entryPointType: 'video', uri: 'https://meet.stand-in.test/abc-defg-hij', label: 'meet.stand-in.test/abc-defg-hij' },
            { entryPointType: 'phone', uri: 'tel:+359-2-555-0100', label: '+359 2 555 0100', pin: '482913' },
            { entryPointType: 'more', uri: 'https://meet.stand-in.test/more/abc', label: 'More ways to join' },
          ],
        },
        description: '<p>Agenda:<br>1. Mock-ups &amp; flows<br/>2. Open questions</p><div><b>Bring</b> the&nbsp;prints</div>',
        organizer: { displayName: 'Mira Petrova', email: 'mira@stand-in.test' },
        attendees: [
          { displayName: 'Mira Petrova', email: 'mira@stand-in.test', responseStatus: 'accepted' },
          { email: 'ivo@alder-finch.test', responseStatus: 'needsAction' },
          { displayName: 'Ana', email: 'ana@stand-in.test' },
        ],
        attendeesOmitted: true,
        attachments: [
          { title: 'Mock-ups.pdf', fileUrl: 'https://files.stand-in.test/mockups.pdf' },
          { fileUrl: 'ftp://files.stand-in.test/old.zip' },
        ],
      }),
      timed('alder-' + today, 'Call with Alder & Finch', today, [10, 0], [10, 45], { creator: { email: 'owner@sylvarin.test' } }),
      timed('late-' + today, 'Release window', today, [22, 30], [1, 0, 1]),
      allDay('fair-' + monday, 'Trade fair', addDays(today, 1), 3, { location: 'Inter Expo Center' }),
      timed('sync-' + today, 'Cancelled sync', addDays(today, 2), [14, 0], [15, 0], { status: 'cancelled' }),
      timed('lunch-' + today, 'Lunch with Cedar Works', addDays(today, 2), [12, 0], [13, 0], {
        location: 'Cedar Works café', description: 'Talk about the &lt;new&gt; order.<br>See you there',
      }),
      timed('check-' + today, 'Quick check-in', addDays(today, 3), [16, 0], [16, 15]),
      timed('weekly-' + today, 'Weekly planning', addDays(today, 3), [8, 30], [9, 30], {
        recurrence: ['RRULE:FREQ=WEEKLY;BYDAY=TH;COUNT=10'],
      }),
      timed('untitled-' + today, '', addDays(today, 4), [11, 0], [12, 0]),
      ...[0, 1, 2, 3, 4].map((i) => timed(`busy-${i}-${today}`, `Client visit ${i + 1}`, addDays(today, 8), [9 + i * 2, 0], [10 + i * 2, 0])),
    ],
    [family]: [
      timed('dinner-' + today, 'Family dinner', addDays(today, 4), [18, 0], [20, 0]),
      timed('dentist-' + today, 'Dentist', addDays(today, 1), [17, 0], [17, 40]),
    ],
    [holidays]: [allDay('holiday-' + today, 'Public holiday', addDays(today, 11), 1)],
  };
  return {
    connection: {
      connected: true, account: 'owner@sylvarin.test', timezone: ZONE, configured: true, booking: true,
    },
    calendars: [
      { id: work, summary: 'Work', primary: true, selected: true, accessRole: 'owner' },
      { id: family, summary: 'Family', selected: true, accessRole: 'owner' },
      { id: holidays, summary: 'Holidays in Bulgaria', selected: false, accessRole: 'reader' },
    ],
    events,
    series: {
      standup: { id: 'standup', summary: 'Team stand-up', recurrence: ['RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR'] },
    },
    repeatCursor: '',
  };
}

// A booked meeting lands in the primary calendar.
function addBookedEvent(w, meeting, slot, duration) {
  const c = calendarOf(w);
  const primary = (c.calendars.find((entry) => entry.primary) || c.calendars[0] || {}).id;
  if (!primary || !/^\d{4}-\d{2}-\d{2}$/.test(String(slot.date || '')) || !/^\d{2}:\d{2}$/.test(String(slot.time || ''))) return;
  const [hour, minute] = slot.time.split(':').map(Number);
  const end = hour * 60 + minute + duration;
  const endDay = end >= 1440 ? addDays(slot.date, 1) : slot.date;
  c.events[primary] = c.events[primary] || [];
  c.events[primary].push({
    id: `booked-${meeting.id}`, summary: meeting.title, status: 'confirmed',
    start: { dateTime: wallTime(ZONE, slot.date, hour, minute) },
    end: { dateTime: wallTime(ZONE, endDay, Math.floor((end % 1440) / 60), end % 60) },
    description: meeting.agenda,
  });
}

function calendarOf(w) {
  if (!w.calendar) w.calendar = seedCalendar(dayKey(new Date(), ZONE));
  return w.calendar;
}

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
      require('./meetings').settle(ctx.store, ctx.workspace, ctx.session.accountId);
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

module.exports = { routes, control, dayKey, wallTime, addBookedEvent, ZONE };
