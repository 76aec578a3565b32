'use strict';
// Card logos: GET /api/clients/<id>/logo (entities with "logo": true),
// /api/vezivud/<id>/logo (varrows with a "logo" object) and
// /api/vezivud/wendrel/logo (the root's logo). The demo workspace's cards have
// fixed pictures (tools/cloud/demo-logos/, the initials of each name on a
// colour, made by tools/demo-logos/make_logos.py), served as they are whatever
// size is asked; any other card gets a small PNG the service draws itself in
// one colour chosen by the card's id and logo version, at the size asked.
//
// Tests can hold the replies (they then wait until released) and read how many
// logo requests were in flight at once:
//   PUT /__control/logos {"hold": true|false}     hold new replies (false releases all)
//   POST /__control/logos/release {"count"?: n}   release the n oldest held (all by default)
//   GET /__control/logos                         {"in_flight", "max_in_flight", "held", "served": [path?query]}
//   DELETE /__control/logos                      forget the counts and served list
// and make every logo reply a flood of `bytes` bytes (a PNG signature, then
// zeros), written only as fast as the client reads, with a Content-Length
// when `declare` is true (else chunked), to see where a client stops reading:
//   PUT /__control/logos {"flood": {"bytes": n, "declare": true|false} | null}
//   GET /__control/logos then also gives "flood_sent" (bytes of the last flood
//   written when it ended or its connection closed) and "flood_done"
const fs = require('fs');
const path = require('path');
const { HttpError } = require('../http');
const { png } = require('../png');
const records = require('./records');

function colour(text) {
  let h = 2166136261;
  for (const ch of text) h = Math.imul(h ^ ch.charCodeAt(0), 16777619) >>> 0;
  return [h & 0xff, (h >>> 8) & 0xff, (h >>> 16) & 0xff];
}

class LogoDesk {
  constructor() { this.clear(); this.hold = false; this.held = []; this.flood = null; }
  clear() { this.inFlight = 0; this.maxInFlight = 0; this.served = []; this.floodSent = 0; this.floodDone = false; }
  release(count) {
    const n = count === undefined ? this.held.length : Math.max(0, Math.min(count, this.held.length));
    for (const resume of this.held.splice(0, n)) resume();
  }
}

function desk(service) {
  if (!service.logoDesk) service.logoDesk = new LogoDesk();
  return service.logoDesk;
}

const DEMO_LOGOS = path.join(__dirname, '..', '..', 'demo-logos');
const demoFiles = new Map();
function demoLogo(workspace, id) {
  const file = workspace.demoLogos && workspace.demoLogos.get(id);
  if (!file) return null;
  if (!demoFiles.has(file)) demoFiles.set(file, fs.readFileSync(path.join(DEMO_LOGOS, file)));
  return demoFiles.get(file);
}

// Writes `flood.bytes` bytes with back-pressure; never resolves, so the
// pipeline sends nothing of its own.
function pour(ctx, d, flood) {
  const res = ctx.res;
  const chunk = Buffer.alloc(64 * 1024);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(chunk);
  const headers = { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' };
  if (flood.declare) headers['Content-Length'] = flood.bytes;
  res.writeHead(200, headers);
  d.floodSent = 0;
  d.floodDone = false;
  let left = flood.bytes;
  const end = () => { d.floodDone = true; };
  res.on('close', end);
  const write = () => {
    while (left > 0 && !res.destroyed) {
      const piece = left < chunk.length ? chunk.subarray(0, left) : chunk;
      left -= piece.length;
      d.floodSent += piece.length;
      if (!res.write(piece)) return res.once('drain', write);
    }
    if (!res.destroyed) res.end();
    return undefined;
  };
  write();
  return new Promise(() => {});
}

// `key` names the card and its logo version, so that one card's logo is one
// picture wherever it is shown.
function serve(ctx, key, size) {
  const d = desk(ctx.service);
  d.inFlight += 1;
  d.maxInFlight = Math.max(d.maxInFlight, d.inFlight);
  d.served.push(ctx.req.url);
  let done = false;
  const finish = () => {
    if (!done) { done = true; d.inFlight -= 1; }
  };
  ctx.res.on('finish', finish);
  ctx.res.on('close', finish);
  if (d.flood) return pour(ctx, d, d.flood);
  const body = demoLogo(ctx.workspace, key.id) || png(size, size, colour(`${key.id}|${key.version}`));
  const reply = { status: 200, raw: body, contentType: 'image/png' };
  if (!d.hold) return reply;
  return new Promise((resolve) => d.held.push(() => resolve(reply)));
}

function logoSize(query) {
  const size = Number(query.get('size') || 64);
  return Number.isInteger(size) && size >= 1 && size <= 512 ? size : 64;
}

const routes = [
  {
    method: 'GET', path: /^\/api\/clients\/([^/]+)\/logo$/, auth: true,
    handler(ctx, match) {
      const id = decodeURIComponent(match[1]);
      const client = ctx.workspace.clients.find((c) => c.id === id);
      if (!client || client.logo !== true) throw new HttpError(404, 'This entity has no logo.');
      // A logo the owner uploaded is served as it came.
      const uploaded = records.uploadedLogo(ctx.workspace, id);
      if (uploaded) return { status: 200, raw: uploaded, contentType: 'application/octet-stream' };
      const version = client.logo_version || String(client.revision);
      return serve(ctx, { id, version }, logoSize(ctx.query));
    },
  },
  {
    method: 'GET', path: /^\/api\/vezivud\/([^/]+)\/logo$/, auth: true,
    handler(ctx, match) {
      const id = decodeURIComponent(match[1]);
      const w = ctx.workspace;
      const logo = id === 'wendrel' ? w.rootLogo : (w.vezivud.find((v) => v.id === id) || {}).logo;
      if (!logo || typeof logo !== 'object') throw new HttpError(404, 'This varrow has no logo.');
      return serve(ctx, { id, version: String(logo.version || '') }, 48);
    },
  },
];

function control(ctx, body) {
  const d = desk(ctx.service);
  const { method, path } = ctx;
  if (method === 'PUT' && path === '/__control/logos') {
    if ('flood' in body) {
      const f = body.flood;
      d.flood = f && Number.isInteger(f.bytes) && f.bytes >= 0 ? { bytes: f.bytes, declare: f.declare === true } : null;
      return { status: 200, json: { ok: true } };
    }
    d.hold = body.hold === true;
    if (!d.hold) d.release();
    return { status: 200, json: { ok: true } };
  }
  if (method === 'POST' && path === '/__control/logos/release') {
    d.release(body.count);
    return { status: 200, json: { ok: true } };
  }
  if (method === 'GET' && path === '/__control/logos') {
    return {
      status: 200,
      json: {
        in_flight: d.inFlight, max_in_flight: d.maxInFlight, held: d.held.length, served: d.served,
        flood_sent: d.floodSent, flood_done: d.floodDone,
      },
    };
  }
  if (method === 'DELETE' && path === '/__control/logos') {
    d.clear();
    return { status: 200, json: { ok: true } };
  }
  return null;
}

module.exports = { routes, control };
