'use strict';
// Cursor paging: opaque cursors that name an offset into a stable list.
const { HttpError } = require('./http');

function encodeCursor(offset) {
  return Buffer.from(JSON.stringify({ o: offset })).toString('base64url');
}

function decodeCursor(text) {
  try {
    const value = JSON.parse(Buffer.from(text, 'base64url').toString('utf8'));
    if (Number.isInteger(value.o) && value.o >= 0) return value.o;
  } catch (e) { /* fall through */ }
  throw new HttpError(400, 'The page cursor is not valid.');
}

// One page of `items` for the query: `limit` (1...max, default max) and
// `after` (a cursor from an earlier page).
function page(items, query, max) {
  let limit = max;
  if (query.has('limit')) {
    limit = Number.parseInt(query.get('limit'), 10);
    if (!Number.isInteger(limit) || limit < 1) throw new HttpError(400, 'The page size is not valid.');
    limit = Math.min(limit, max);
  }
  const offset = query.has('after') ? decodeCursor(query.get('after')) : 0;
  const slice = items.slice(offset, offset + limit);
  const next = offset + limit < items.length ? encodeCursor(offset + limit) : undefined;
  return { slice, next };
}

module.exports = { page, encodeCursor };
