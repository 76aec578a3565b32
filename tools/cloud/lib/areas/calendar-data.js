'use strict';
// The owner's calendar data in a workspace: a connection, a calendar list,
// events by calendar and recurring series. Seeded around today in the
// connection's zone, so the client shows a living week: overlapping meetings,
// an all-day span, a cancelled and a weekly event, a conference with a PIN and
// an HTML description. The calendar area serves it; the meeting work adds the
// events of its completed bookings.
const { seededUuid } = require('../ids');
const { wallTime, addDays, dayKey } = require('../days');

const ZONE = 'Europe/Sofia';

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

module.exports = { ZONE, calendarOf, addBookedEvent };
