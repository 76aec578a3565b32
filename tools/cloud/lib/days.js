'use strict';
// Calendar days and wall times in a time zone, as "yyyy-MM-dd" keys and RFC
// 3339 texts: the calendar's seed, its day ranges and the events bookings add.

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

module.exports = { dayKey, wallTime, addDays };
