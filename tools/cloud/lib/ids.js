'use strict';
const crypto = require('crypto');

// Deterministic lowercase UUIDs (version 4 layout) from a seed text, so the
// demo data keeps its ids from run to run.
function seededUuid(seed) {
  const h = crypto.createHash('sha256').update(seed).digest();
  h[6] = (h[6] & 0x0f) | 0x40;
  h[8] = (h[8] & 0x3f) | 0x80;
  const x = h.subarray(0, 16).toString('hex');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

function randomUuid() { return crypto.randomUUID(); }
function token() { return crypto.randomBytes(32).toString('hex'); }

module.exports = { seededUuid, randomUuid, token };
