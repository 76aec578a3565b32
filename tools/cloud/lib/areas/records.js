'use strict';
// Entity records: one entity (read, create under the client's id, soft
// removal, restore), its logo upload, its files (paged list, upload under an
// upload id, download, preview content), its dossier and communication log,
// the entity connections (create under the client's id, remove and restore
// by revision), and the preview content and originals of chat files.
//
// Removed entities stay in the store with a "deleted_at" time: the plain
// list leaves them out, "?deleted=1" lists only them.
//
// Test controls:
//   GET /__control/records                 {"uploads": [...], "logo_uploads": [...]}
//   PUT /__control/records/settings        {"files_page": n}
//   PUT /__control/records/files           {"entity", "record", "content_base64", "preview_base64"?}
//   PUT /__control/records/chat-files      {"record", "content_base64", "preview_base64"?}
//   PUT /__control/records/dossier         {"entity", "data", "followup"}
//   PUT /__control/records/communications  {"entity", "communications"}
const crypto = require('crypto');
const { HttpError, jsonBody } = require('../http');
const { png } = require('../png');
const chatfiles = require('./chatfiles');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const TEXT_KEYS = ['name', 'varrow', 'contact', 'website', 'next_action', 'next_date', 'country', 'stage',
  'latest_signal', 'signal_date', 'signal_source', 'signal_url', 'progress_blocker', 'next_stage_criteria', 'goal'];
const MAX_LOGO = 2 * 1024 * 1024;
const MAX_FILE = 52428800;
const CHANNELS = new Set(['note', 'email', 'call', 'meeting']);
const DAY = /^\d{4}-\d{2}-\d{2}$/;

const FILE_PATH = /^\/api\/clients\/([^/]+)\/files\/([^/]+)$/;

const now = () => Math.floor(Date.now() / 1000);
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function segment(text) {
  try {
    return decodeURIComponent(text);
  } catch (e) {
    throw new HttpError(400, 'The path is not valid.');
  }
}

// A small PDF with one page per line of `lines`, drawn in Helvetica.
function pdf(lines) {
  const objects = [];
  const pages = lines.length ? lines : [''];
  const pageIds = pages.map((_, i) => 4 + i * 2);
  objects[1] = '<< /Type /Catalog /Pages 2 0 R >>';
  objects[2] = `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(' ')}] /Count ${pages.length} >>`;
  objects[3] = '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>';
  pages.forEach((line, i) => {
    const text = String(line).replace(/[\\()]/g, (c) => `\\${c}`).replace(/[^\x20-\x7e]/g, '?');
    const stream = `BT /F1 24 Tf 72 720 Td (${text}) Tj ET`;
    objects[pageIds[i]] = `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${pageIds[i] + 1} 0 R >>`;
    objects[pageIds[i] + 1] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  });
  let out = '%PDF-1.4\n';
  const offsets = [];
  for (let n = 1; n < objects.length; n++) {
    offsets[n] = out.length;
    out += `${n} 0 obj\n${objects[n]}\nendobj\n`;
  }
  const xref = out.length;
  out += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let n = 1; n < objects.length; n++) out += `${String(offsets[n]).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

function kindOf(name) {
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  if (['png', 'jpg', 'jpeg', 'webp', 'gif'].includes(ext)) return 'image';
  if (ext === 'pdf') return 'pdf';
  if (['doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'odt', 'ods', 'odp', 'rtf'].includes(ext)) return 'office';
  return 'file';
}

// The preview content of a stored file: an image as it is, a PDF as it is,
// an office document as a PDF the service makes; nothing for the rest.
function previewOf(entry) {
  if (entry.preview) return entry.preview;
  const kind = entry.record.kind;
  if (kind === 'image' || kind === 'pdf') return entry.bytes;
  if (kind === 'office') return pdf([entry.record.name || 'Document', `${entry.bytes.length} bytes`]);
  return null;
}

// multipart/form-data with one part: its disposition's name and filename and
// its bytes. Only the layout the application sends is read.
function readMultipart(ctx) {
  const type = ctx.req.headers['content-type'] || '';
  const match = /^multipart\/form-data;\s*boundary=([^\s;]+)$/i.exec(type);
  if (!match) throw new HttpError(415, 'The upload must be multipart/form-data.');
  const boundary = match[1];
  const body = ctx.body;
  const opening = Buffer.from(`--${boundary}\r\n`);
  const closing = Buffer.from(`\r\n--${boundary}--\r\n`);
  if (body.length < opening.length + closing.length || !body.subarray(0, opening.length).equals(opening) ||
      !body.subarray(body.length - closing.length).equals(closing)) {
    throw new HttpError(400, 'The upload is not a valid multipart body.');
  }
  const rest = body.subarray(opening.length, body.length - closing.length);
  const end = rest.indexOf('\r\n\r\n');
  if (end < 0) throw new HttpError(400, 'The upload is not a valid multipart body.');
  const headers = rest.subarray(0, end).toString('utf8').split('\r\n');
  const disposition = headers.find((h) => /^content-disposition:/i.test(h)) || '';
  const name = /;\s*name="([^"]*)"/.exec(disposition);
  const filename = /;\s*filename="([^"]*)"$/.exec(disposition);
  if (!name || !filename) throw new HttpError(400, 'The upload part has no name.');
  return { boundary, name: name[1], filename: filename[1], headers, bytes: rest.subarray(end + 4) };
}

class RecordsState {
  constructor() {
    this.settings = { files_page: 25 };
    this.uploads = [];
    this.logoUploads = [];
    this.chatFiles = new Map(); // "<work_id>/<id>" -> {record, bytes, preview}
  }
}

function state(store) {
  if (!store.records) store.records = new RecordsState();
  return store.records;
}

// The records of one workspace, made on first use. The demo data gets a
// dossier, a communication log, a file of each kind and a removed entity.
function area(w) {
  if (w.records) return w.records;
  const r = { files: new Map(), dossiers: new Map(), communications: new Map(), logos: new Map(), creates: new Map() };
  Object.defineProperty(w, 'records', { value: r, enumerable: false });
  for (const c of w.connections) {
    if (!Number.isInteger(c.revision)) c.revision = 1;
    if (!('deleted_at' in c)) c.deleted_at = null;
  }
  const first = w.clients[0];
  if (!first) return r;
  r.dossiers.set(first.id, {
    data: {
      organization: `${first.name} is a family business with three sites.`,
      people: 'Mira Dalton (owner), Ivo Petrov (operations).',
      fit: 'Their ordering runs on paper; our routing would save them a day a week.',
      approach: 'Start with the operations lead; offer a two-week pilot.',
      insights: 'They expand to a fourth site next spring.',
      history: 'Met at the regional trade fair in 2025.',
      sources: 'Company site, trade register, fair notes.',
      open_questions: 'Who signs purchases above 5,000?',
      mail_reviewed_on: '2026-01-12',
      calendar_reviewed_on: '2026-01-10',
      public_reviewed_on: '2026-01-08',
    },
    followup: {
      status: 'awaiting', due_on: '2026-01-20', number: 1,
      outreach: { reason: 'Pilot offer', initial_on: '2026-01-06', first_on: '', second_on: '', reply_on: '' },
    },
  });
  r.communications.set(first.id, [
    { id: '5b0c0a52-8a1f-4d55-9c58-0f7c9d1e2a01', body: 'Sent the pilot offer.', channel: 'email', happened_on: '2026-01-06' },
    { id: '5b0c0a52-8a1f-4d55-9c58-0f7c9d1e2a02', body: 'Call with the operations lead.', channel: 'call', happened_on: '2026-01-14' },
    { id: '5b0c0a52-8a1f-4d55-9c58-0f7c9d1e2a03', body: 'First meeting at the fair.', channel: 'meeting', happened_on: '2025-11-02' },
  ]);
  const files = [];
  const add = (id, name, bytes) => {
    files.push({ record: { id, name, size: bytes.length, sha256: sha256(bytes), kind: kindOf(name), created_at: 1767225600 }, bytes });
  };
  add('7d2f8a10-3c4b-4e5f-8a9b-0c1d2e3f4a01', 'Storefront.png', png(320, 200, [168, 23, 85]));
  add('7d2f8a10-3c4b-4e5f-8a9b-0c1d2e3f4a02', 'Pilot offer.pdf', pdf(['Pilot offer', 'Two weeks, three sites']));
  add('7d2f8a10-3c4b-4e5f-8a9b-0c1d2e3f4a03', 'Price list.xlsx', Buffer.from('PK\u0003\u0004 price list', 'latin1'));
  add('7d2f8a10-3c4b-4e5f-8a9b-0c1d2e3f4a04', 'Meeting notes.txt', Buffer.from('Notes from the fair.\nThey use paper order forms.\n'));
  r.files.set(first.id, files);
  w.clients.push({
    id: '3e9a7c55-1b2d-4f60-9a8b-7c6d5e4f3a21', name: 'Oldfield Pottery', varrow: first.varrow, stage: 'prospects',
    revision: 2, logo: false, goal: '', country: 'GB', created_at: 1767225600, deleted_at: 1767312000,
  });
  return r;
}

function findClient(ctx, idText, { removed = false } = {}) {
  const id = segment(idText);
  const client = UUID.test(id) ? ctx.workspace.clients.find((c) => c.id === id.toLowerCase()) : null;
  if (!client || (!removed && client.deleted_at)) throw new HttpError(404, 'This entity does not exist.');
  area(ctx.workspace);
  return client;
}

function createClient(ctx) {
  const w = ctx.workspace;
  const r = area(w);
  const body = jsonBody(ctx);
  if (typeof body.id !== 'string' || !UUID.test(body.id)) throw new HttpError(400, 'The entity needs a UUID id.');
  const id = body.id.toLowerCase();
  const existing = w.clients.find((c) => c.id === id);
  if (existing) {
    // A lost reply's retry under the same id answers the entity it made.
    if (r.creates.has(id) && same(r.creates.get(id), body)) return { status: 200, json: { client: existing } };
    throw new HttpError(409, 'This entity already exists. Reload it.');
  }
  if (body.revision !== 0) throw new HttpError(400, 'A new entity has revision 0.');
  if (typeof body.name !== 'string' || body.name.trim() === '') throw new HttpError(400, 'Give the entity a name.');
  const client = { id };
  for (const key of TEXT_KEYS) client[key] = typeof body[key] === 'string' ? body[key] : '';
  client.pursuing = body.pursuing !== false;
  client.revision = 1;
  client.logo = false;
  client.logo_version = '';
  client.created_at = now();
  w.clients.push(client);
  r.creates.set(id, body);
  return { status: 201, json: { client } };
}

function uploadLogo(ctx, client) {
  const r = area(ctx.workspace);
  const header = ctx.req.headers['x-vezivud-logo-revision'];
  const part = readMultipart(ctx);
  state(ctx.store).logoUploads.push({
    entity: client.id, revision_header: header === undefined ? null : header, boundary: part.boundary,
    name: part.name, filename: part.filename, size: part.bytes.length, sha256: sha256(part.bytes),
    body_base64: ctx.body.length <= 4 * 1024 * 1024 ? ctx.body.toString('base64') : null,
  });
  if (part.name !== 'logo') throw new HttpError(400, 'The upload has no logo part.');
  if (!/^[1-9][0-9]*$/.test(header || '')) throw new HttpError(400, 'The logo upload has no revision.');
  if (Number(header) !== client.revision) throw new HttpError(409, 'This entity changed. Reload it before changing its logo.');
  if (part.bytes.length === 0 || part.bytes.length > MAX_LOGO) throw new HttpError(400, 'The logo is not valid.');
  const version = sha256(part.bytes).slice(0, 12);
  r.logos.set(client.id, { bytes: Buffer.from(part.bytes), version });
  client.logo = true;
  client.logo_version = version;
  client.revision += 1;
  client.updated_at = now();
  return { status: 200, json: { client } };
}

// The picture uploaded for an entity, if any (the logo area serves it).
function uploadedLogo(w, id) {
  const logo = w.records && w.records.logos.get(id);
  return logo ? logo.bytes : null;
}

function filesOf(ctx, client) {
  const r = area(ctx.workspace);
  if (!r.files.has(client.id)) r.files.set(client.id, []);
  return r.files.get(client.id);
}

function findFile(ctx, client, idText) {
  const id = segment(idText);
  const entry = filesOf(ctx, client).find((f) => f.record.id === id);
  if (!entry) throw new HttpError(404, 'This file does not exist.');
  return entry;
}

function putFile(ctx, client, uploadId) {
  if (!UUID.test(uploadId)) throw new HttpError(400, 'The upload needs a UUID id.');
  const part = readMultipart(ctx);
  state(ctx.store).uploads.push({
    entity: client.id, upload_id: uploadId, boundary: part.boundary, name: part.name, filename: part.filename,
    size: part.bytes.length, sha256: sha256(part.bytes), content_type: ctx.req.headers['content-type'],
    body_base64: ctx.body.length <= 1024 * 1024 ? ctx.body.toString('base64') : null,
  });
  if (part.name !== 'file') throw new HttpError(400, 'The upload has no file part.');
  if (part.filename === '') throw new HttpError(400, 'The file has no name.');
  if (part.bytes.length > MAX_FILE) throw new HttpError(413, 'The file is too large.');
  const files = filesOf(ctx, client);
  const record = {
    id: uploadId.toLowerCase(), name: part.filename, size: part.bytes.length, sha256: sha256(part.bytes),
    kind: kindOf(part.filename), created_at: now(),
  };
  const entry = { record, bytes: Buffer.from(part.bytes) };
  // A repeated upload id replaces that file.
  const at = files.findIndex((f) => f.record.id === record.id);
  if (at >= 0) files[at] = entry;
  else files.push(entry);
  return { status: 201, json: { file: record } };
}

function chatFile(ctx, workText, idText) {
  const work = segment(workText).toLowerCase();
  const id = segment(idText).toLowerCase();
  const s = state(ctx.store);
  const own = s.chatFiles.get(`${work}/${id}`);
  if (own) return own;
  // A file an agent published, when its bytes were kept.
  for (const entry of chatfiles.state(ctx.store).files.values()) {
    if (entry.record && entry.bytes && entry.record.work_id === work && entry.record.id === id) {
      return { record: entry.record, bytes: entry.bytes };
    }
  }
  // A file the owner attached to a message.
  for (const record of chatfiles.state(ctx.store).composer.values()) {
    if (record.bytes && record.work_id === work && record.id === id) return { record, bytes: record.bytes };
  }
  throw new HttpError(404, 'This file does not exist.');
}

function raw(bytes, contentType) { return { status: 200, raw: bytes, contentType }; }

function communicationsOf(r, id) {
  if (!r.communications.has(id)) r.communications.set(id, []);
  return r.communications.get(id);
}

function connectionReply(connection) { return { status: 200, json: { connection } }; }

// Routes that must come before the workspace area's plain listings.
const early = [
  {
    method: 'GET', path: /^\/api\/clients$/, auth: true,
    handler(ctx) {
      area(ctx.workspace);
      const removed = ctx.query.get('deleted') === '1';
      return { status: 200, json: { clients: ctx.workspace.clients.filter((c) => Boolean(c.deleted_at) === removed) } };
    },
  },
  {
    method: 'GET', path: /^\/api\/entity-connections$/, auth: true,
    handler(ctx) {
      area(ctx.workspace);
      const { page } = require('../paging');
      const live = ctx.workspace.connections.filter((c) => c.deleted_at === null || c.deleted_at === undefined);
      const { slice, next } = page(live, ctx.query, 500);
      const json = { connections: slice };
      if (next) json.next = next;
      return { status: 200, json };
    },
  },
];

const routes = [
  { method: 'POST', path: /^\/api\/clients$/, auth: true, handler: createClient },
  {
    method: 'GET', path: /^\/api\/clients\/([^/]+)$/, auth: true,
    handler(ctx, m) { return { status: 200, json: { client: findClient(ctx, m[1]) } }; },
  },
  {
    method: 'DELETE', path: /^\/api\/clients\/([^/]+)$/, auth: true,
    handler(ctx, m) {
      const client = findClient(ctx, m[1]);
      client.deleted_at = now();
      client.revision += 1;
      return { status: 200, json: { deleted: true, client } };
    },
  },
  {
    method: 'POST', path: /^\/api\/clients\/([^/]+)\/restore$/, auth: true,
    handler(ctx, m) {
      const client = findClient(ctx, m[1], { removed: true });
      if (client.deleted_at) {
        delete client.deleted_at;
        client.revision += 1;
      }
      return { status: 200, json: { client } };
    },
  },
  {
    method: 'POST', path: /^\/api\/clients\/([^/]+)\/logo$/, auth: true,
    handler(ctx, m) { return uploadLogo(ctx, findClient(ctx, m[1])); },
  },
  {
    method: 'GET', path: /^\/api\/clients\/([^/]+)\/files$/, auth: true,
    handler(ctx, m) {
      const files = filesOf(ctx, findClient(ctx, m[1]));
      const offsetText = ctx.query.get('offset') || '0';
      if (!/^[0-9]+$/.test(offsetText)) throw new HttpError(400, 'The offset is not valid.');
      const offset = Number(offsetText);
      const size = state(ctx.store).settings.files_page;
      const json = { files: files.slice(offset, offset + size).map((f) => f.record) };
      if (offset + size < files.length) json.next = offset + size;
      return { status: 200, json };
    },
  },
  {
    method: 'PUT', path: FILE_PATH, auth: true,
    handler(ctx, m) { return putFile(ctx, findClient(ctx, m[1]), segment(m[2])); },
  },
  {
    method: 'GET', path: /^\/api\/clients\/([^/]+)\/files\/([^/]+)\/download$/, auth: true,
    handler(ctx, m) { return raw(findFile(ctx, findClient(ctx, m[1]), m[2]).bytes, 'application/octet-stream'); },
  },
  {
    method: 'GET', path: /^\/api\/clients\/([^/]+)\/files\/([^/]+)\/content$/, auth: true,
    handler(ctx, m) {
      const entry = findFile(ctx, findClient(ctx, m[1]), m[2]);
      const preview = previewOf(entry);
      if (!preview) throw new HttpError(404, 'This file has no preview.');
      return raw(preview, entry.record.kind === 'image' ? 'image/png' : 'application/pdf');
    },
  },
  {
    method: 'GET', path: /^\/api\/clients\/([^/]+)\/dossier$/, auth: true,
    handler(ctx, m) {
      const client = findClient(ctx, m[1]);
      const dossier = area(ctx.workspace).dossiers.get(client.id) || { data: {}, followup: {} };
      return { status: 200, json: { client_id: client.id, data: dossier.data, followup: dossier.followup } };
    },
  },
  {
    method: 'GET', path: /^\/api\/clients\/([^/]+)\/communications$/, auth: true,
    handler(ctx, m) {
      const client = findClient(ctx, m[1]);
      return { status: 200, json: { communications: communicationsOf(area(ctx.workspace), client.id) } };
    },
  },
  {
    method: 'POST', path: /^\/api\/clients\/([^/]+)\/communications$/, auth: true,
    handler(ctx, m) {
      const client = findClient(ctx, m[1]);
      const list = communicationsOf(area(ctx.workspace), client.id);
      const body = jsonBody(ctx);
      if (typeof body.id !== 'string' || !UUID.test(body.id)) throw new HttpError(400, 'The entry needs a UUID id.');
      const known = list.find((e) => e.id === body.id.toLowerCase());
      if (known) return { status: 200, json: { communication: known } };
      if (typeof body.body !== 'string' || body.body.trim() === '') throw new HttpError(400, 'Write the entry first.');
      if (!CHANNELS.has(body.channel)) throw new HttpError(400, 'Choose a type for the entry.');
      if (typeof body.happened_on !== 'string' || !DAY.test(body.happened_on)) throw new HttpError(400, 'Choose a day for the entry.');
      const entry = { id: body.id.toLowerCase(), body: body.body, channel: body.channel, happened_on: body.happened_on, created_at: now() };
      list.unshift(entry);
      return { status: 201, json: { communication: entry } };
    },
  },
  {
    method: 'POST', path: /^\/api\/entity-connections$/, auth: true,
    handler(ctx) {
      const w = ctx.workspace;
      area(w);
      const body = jsonBody(ctx);
      if (typeof body.id !== 'string' || !UUID.test(body.id)) throw new HttpError(400, 'The connection needs a UUID id.');
      const id = body.id.toLowerCase();
      const known = w.connections.find((c) => c.id === id);
      if (known) return connectionReply(known);
      const live = (cid) => w.clients.some((c) => c.id === cid && !c.deleted_at);
      if (!live(body.source_id) || !live(body.target_id) || body.source_id === body.target_id) {
        throw new HttpError(400, 'Choose two different entities.');
      }
      const connection = {
        id, source_id: body.source_id, target_id: body.target_id, kind: 'related', revision: 1, deleted_at: null,
      };
      w.connections.push(connection);
      return connectionReply(connection);
    },
  },
  {
    method: 'PATCH', path: /^\/api\/entity-connections\/([^/]+)$/, auth: true,
    handler(ctx, m) {
      const w = ctx.workspace;
      area(w);
      const id = segment(m[1]).toLowerCase();
      const connection = w.connections.find((c) => c.id === id);
      if (!connection) throw new HttpError(404, 'This connection does not exist.');
      const body = jsonBody(ctx);
      if (!Number.isInteger(body.revision) || typeof body.deleted !== 'boolean') {
        throw new HttpError(400, 'The change needs a revision and "deleted".');
      }
      if (body.revision !== connection.revision) throw new HttpError(409, 'This connection changed. Reload connections.');
      connection.deleted_at = body.deleted ? new Date().toISOString() : null;
      connection.revision += 1;
      return connectionReply(connection);
    },
  },
  {
    method: 'GET', path: /^\/api\/chat-files\/([^/]+)\/([^/]+)\/download$/, auth: true,
    handler(ctx, m) { return raw(chatFile(ctx, m[1], m[2]).bytes, 'application/octet-stream'); },
  },
  {
    method: 'GET', path: /^\/api\/chat-files\/([^/]+)\/([^/]+)\/content$/, auth: true,
    handler(ctx, m) {
      const entry = chatFile(ctx, m[1], m[2]);
      const preview = previewOf(entry);
      if (!preview) throw new HttpError(404, 'This file has no preview.');
      return raw(preview, entry.record.kind === 'image' ? 'image/png' : 'application/pdf');
    },
  },
];

// Entity file uploads carry a whole file.
function largeBody(path) { return FILE_PATH.test(path) ? MAX_FILE + 64 * 1024 : undefined; }

function decode(text) { return typeof text === 'string' ? Buffer.from(text, 'base64') : null; }

function demoWorkspace(ctx, body) {
  const account = ctx.store.accounts.get(String(body.email || 'owner@sylvarin.test').toLowerCase());
  if (!account) throw new HttpError(404, 'No such account.');
  const w = ctx.store.workspace(account.id);
  return { w, r: area(w) };
}

function control(ctx) {
  const { method, path } = ctx;
  const s = state(ctx.store);
  if (method === 'GET' && path === '/__control/records') {
    return { status: 200, json: { uploads: s.uploads, logo_uploads: s.logoUploads } };
  }
  const body = method === 'GET' ? {} : jsonBody(ctx);
  if (method === 'PUT' && path === '/__control/records/settings') {
    Object.assign(s.settings, body);
    return { status: 200, json: { settings: s.settings } };
  }
  if (method === 'PUT' && path === '/__control/records/files') {
    const { r } = demoWorkspace(ctx, body);
    const bytes = decode(body.content_base64) || Buffer.alloc(0);
    const entry = { record: body.record, bytes, preview: decode(body.preview_base64) };
    if (!r.files.has(body.entity)) r.files.set(body.entity, []);
    r.files.get(body.entity).push(entry);
    return { status: 200, json: { ok: true } };
  }
  if (method === 'PUT' && path === '/__control/records/chat-files') {
    const record = body.record || {};
    const bytes = decode(body.content_base64) || Buffer.alloc(0);
    s.chatFiles.set(`${String(record.work_id).toLowerCase()}/${String(record.id).toLowerCase()}`,
      { record, bytes, preview: decode(body.preview_base64) });
    return { status: 200, json: { ok: true } };
  }
  if (method === 'PUT' && path === '/__control/records/dossier') {
    const { r } = demoWorkspace(ctx, body);
    r.dossiers.set(body.entity, { data: body.data, followup: body.followup });
    return { status: 200, json: { ok: true } };
  }
  if (method === 'PUT' && path === '/__control/records/communications') {
    const { r } = demoWorkspace(ctx, body);
    r.communications.set(body.entity, body.communications || []);
    return { status: 200, json: { ok: true } };
  }
  throw new HttpError(404, 'No such control endpoint.');
}

module.exports = { early, routes, control, largeBody, uploadedLogo, pdf, kindOf };
