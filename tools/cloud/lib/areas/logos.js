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
  constructor() { this.clear(); this.hold = false; this.held = []; }
  clear() { this.inFlight = 0; this.maxInFlight = 0; this.served = []; }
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
      json: { in_flight: d.inFlight, max_in_flight: d.maxInFlight, held: d.held.length, served: d.served },
    };
  }
  if (method === 'DELETE' && path === '/__control/logos') {
    d.clear();
    return { status: 200, json: { ok: true } };
  }
  return null;
}

module.exports = { routes, control };
