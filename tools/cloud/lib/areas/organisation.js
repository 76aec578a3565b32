'use strict';
// Organising the workspace: entity groups (create, change members, delete),
// varrows (guidance, create, change, removal check, delete, restore) and the
// business root. Deleted varrows and their entities are kept apart, each row
// with a restore token, so the plain listings never show them.
const crypto = require('crypto');
const { HttpError, jsonBody } = require('../http');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const ROOT = 'wendrel';
const TEXTS = ['name', 'purpose', 'goal', 'rules'];
const MAX_LOGO = 2 * 1024 * 1024;

const text = (value) => (typeof value === 'string' ? value : '');
const parentOf = (varrow) => (typeof varrow.parent_id === 'string' && varrow.parent_id !== '' ? varrow.parent_id : ROOT);
const now = () => Math.floor(Date.now() / 1000);

function same(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

function findVarrow(w, id) { return w.vezivud.find((v) => v.id === id) || null; }

function descendants(w, id) {
  const found = new Set([id]);
  for (let added = true; added;) {
    added = false;
    for (const v of w.vezivud) {
      if (found.has(parentOf(v)) && !found.has(v.id)) { found.add(v.id); added = true; }
    }
  }
  return found;
}

function checkParent(w, parent, self) {
  if (typeof parent !== 'string') throw new HttpError(400, 'Choose a parent varrow.');
  if (parent === ROOT) return;
  if (!findVarrow(w, parent)) throw new HttpError(400, 'The parent varrow does not exist.');
  if (self && descendants(w, self).has(parent)) throw new HttpError(400, 'A varrow cannot move under itself.');
}

function checkName(name) {
  if (typeof name !== 'string' || name.trim() === '') throw new HttpError(400, 'Give the varrow a name.');
}

// A logo change of a save body: a Base64 picture, or null to remove it.
function applyLogo(target, body, key) {
  if (!('logo' in body)) return;
  if (body.logo === null) { delete target[key]; return; }
  if (typeof body.logo !== 'string') throw new HttpError(400, 'The logo is not valid.');
  const bytes = Buffer.from(body.logo, 'base64');
  if (bytes.length === 0 || bytes.length > MAX_LOGO) throw new HttpError(400, 'The logo is not valid.');
  const previous = target[key] && typeof target[key].version === 'string' ? target[key].version : '';
  if (typeof body.previous_logo_version === 'string' && body.previous_logo_version !== previous) {
    throw new HttpError(409, 'The logo changed. Reload the varrow.');
  }
  target[key] = { version: crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 12), width: 120, height: 48 };
}

function checkPrevious(current, previous, keys) {
  if (!previous || typeof previous !== 'object') throw new HttpError(400, 'The change has no previous values.');
  for (const key of keys) {
    if (text(previous[key]) !== current(key)) throw new HttpError(409, 'This varrow changed. Reload it.');
  }
}

function guidanceOf(w, id) {
  if (id === ROOT) {
    const root = { id: ROOT, name: w.rootName, purpose: text(w.rootPurpose), goal: text(w.rootGoal), rules: text(w.rootRules) };
    if (w.rootLogo) root.logo = w.rootLogo;
    return root;
  }
  const v = findVarrow(w, id);
  if (!v) throw new HttpError(404, 'This varrow does not exist.');
  return Object.assign({ purpose: '', goal: '', rules: '' }, v);
}

const groupRoutes = [
  {
    method: 'POST', path: /^\/api\/entity-groups$/, auth: true,
    handler(ctx) {
      const w = ctx.workspace;
      const body = jsonBody(ctx);
      if (typeof body.id !== 'string' || !UUID.test(body.id)) throw new HttpError(400, 'The group needs an id.');
      if (typeof body.name !== 'string' || body.name.trim() === '') throw new HttpError(400, 'Give the group a name.');
      if (!Array.isArray(body.members) || body.members.some((m) => typeof m !== 'string')) {
        throw new HttpError(400, 'The members are not valid.');
      }
      const content = { varrow_id: body.varrow_id, name: body.name, members: body.members };
      const stored = w.groups.find((g) => g.id === body.id);
      if (stored) {
        // A retried create: the same content answers the stored record.
        if (same({ varrow_id: stored.varrow_id, name: stored.name, members: stored.members }, content)) {
          return { status: 200, json: { group: stored } };
        }
        throw new HttpError(409, 'This group already exists.');
      }
      if (body.varrow_id !== ROOT && !findVarrow(w, body.varrow_id)) throw new HttpError(400, 'The varrow does not exist.');
      const group = Object.assign({ id: body.id }, content, { revision: 1, created_at: now() });
      w.groups.push(group);
      return { status: 201, json: { group } };
    },
  },
  {
    method: 'PATCH', path: /^\/api\/entity-groups\/([^/]+)$/, auth: true,
    handler(ctx, match) {
      const w = ctx.workspace;
      const id = decodeURIComponent(match[1]);
      const at = w.groups.findIndex((g) => g.id === id);
      if (at < 0) throw new HttpError(404, 'This group does not exist.');
      const group = w.groups[at];
      const body = jsonBody(ctx);
      if (!Number.isInteger(body.revision)) throw new HttpError(400, 'The change has no revision.');
      if (body.revision !== group.revision) throw new HttpError(409, 'This group changed. Reload it.', { group });
      if (body.deleted === true) {
        w.groups.splice(at, 1);
        return { status: 200, json: { group: Object.assign({}, group, { deleted: true, revision: group.revision + 1 }) } };
      }
      if ('name' in body) {
        if (typeof body.name !== 'string' || body.name.trim() === '') throw new HttpError(400, 'Give the group a name.');
        group.name = body.name;
      }
      if ('members' in body) {
        if (!Array.isArray(body.members) || body.members.some((m) => typeof m !== 'string')) {
          throw new HttpError(400, 'The members are not valid.');
        }
        group.members = body.members;
      }
      group.revision += 1;
      return { status: 200, json: { group } };
    },
  },
];

const varrowRoutes = [
  {
    method: 'GET', path: /^\/api\/vezivud\/([^/]+)\/guidance$/, auth: true,
    handler(ctx, match) { return { status: 200, json: { varrow: guidanceOf(ctx.workspace, decodeURIComponent(match[1])) } }; },
  },
  {
    method: 'POST', path: /^\/api\/vezivud$/, auth: true,
    handler(ctx) {
      const w = ctx.workspace;
      const body = jsonBody(ctx);
      if (typeof body.id !== 'string' || !UUID.test(body.id)) throw new HttpError(400, 'The varrow needs an id.');
      const stored = findVarrow(w, body.id);
      if (stored) {
        if (stored.name === body.name && parentOf(stored) === body.parent_id) return { status: 200, json: { varrow: stored } };
        throw new HttpError(409, 'This varrow already exists.');
      }
      checkName(body.name);
      checkParent(w, body.parent_id, null);
      const varrow = { id: body.id, name: body.name, parent_id: body.parent_id === ROOT ? null : body.parent_id, revision: 1 };
      for (const key of ['purpose', 'goal', 'rules']) varrow[key] = text(body[key]);
      applyLogo(varrow, Object.assign({}, body, { previous_logo_version: undefined }), 'logo');
      w.vezivud.push(varrow);
      return { status: 201, json: { varrow } };
    },
  },
  {
    method: 'PATCH', path: /^\/api\/vezivud\/([^/]+)$/, auth: true,
    handler(ctx, match) {
      const w = ctx.workspace;
      const varrow = findVarrow(w, decodeURIComponent(match[1]));
      if (!varrow) throw new HttpError(404, 'This varrow does not exist.');
      const body = jsonBody(ctx);
      checkPrevious((key) => (key === 'parent_id' ? parentOf(varrow) : text(varrow[key])), body.previous, [...TEXTS, 'parent_id']);
      checkName(body.name);
      checkParent(w, body.parent_id, varrow.id);
      applyLogo(varrow, body, 'logo');
      for (const key of TEXTS) varrow[key] = text(body[key]);
      varrow.parent_id = body.parent_id === ROOT ? null : body.parent_id;
      varrow.revision = (varrow.revision || 0) + 1;
      return { status: 200, json: { varrow } };
    },
  },
  {
    method: 'PATCH', path: /^\/api\/business$/, auth: true,
    handler(ctx) {
      const w = ctx.workspace;
      const body = jsonBody(ctx);
      if ('parent_id' in body) throw new HttpError(400, 'The business has no parent.');
      const fields = { name: 'rootName', purpose: 'rootPurpose', goal: 'rootGoal', rules: 'rootRules' };
      checkPrevious((key) => text(w[fields[key]]), body.previous, TEXTS);
      checkName(body.name);
      applyLogo(w, body, 'rootLogo');
      for (const key of TEXTS) w[fields[key]] = text(body[key]);
      return { status: 200, json: { business: guidanceOf(w, ROOT) } };
    },
  },
  {
    method: 'GET', path: /^\/api\/vezivud\/([^/]+)\/removal$/, auth: true,
    handler(ctx, match) {
      const w = ctx.workspace;
      const varrow = findVarrow(w, decodeURIComponent(match[1]));
      if (!varrow) throw new HttpError(404, 'This varrow does not exist.');
      const revisions = {};
      for (const c of w.clients) if (c.varrow === varrow.id) revisions[c.id] = c.revision;
      return {
        status: 200,
        json: {
          varrow: { id: varrow.id, name: varrow.name },
          child_vezivud: w.vezivud.filter((v) => parentOf(v) === varrow.id).map((v) => ({ id: v.id, name: v.name })),
          client_revisions: revisions,
        },
      };
    },
  },
  {
    method: 'DELETE', path: /^\/api\/vezivud\/([^/]+)$/, auth: true,
    handler(ctx, match) {
      const w = ctx.workspace;
      const at = w.vezivud.findIndex((v) => v.id === decodeURIComponent(match[1]));
      if (at < 0) throw new HttpError(404, 'This varrow does not exist.');
      const varrow = w.vezivud[at];
      const body = jsonBody(ctx);
      if (w.vezivud.some((v) => parentOf(v) === varrow.id)) throw new HttpError(409, 'Move or delete the subvarrows first.');
      const entities = w.clients.filter((c) => c.varrow === varrow.id);
      const revisions = {};
      for (const c of entities) revisions[c.id] = c.revision;
      if (body.previous_name !== varrow.name || !same(sortedKeys(body.client_revisions), sortedKeys(revisions))) {
        throw new HttpError(409, 'This varrow changed. Check it again.');
      }
      w.vezivud.splice(at, 1);
      w.clients = w.clients.filter((c) => c.varrow !== varrow.id);
      w.deleted = w.deleted || [];
      const token = crypto.randomBytes(16).toString('hex');
      w.deleted.push({ row: Object.assign({}, varrow, { deleted_at: now(), token }), clients: entities });
      return { status: 200, json: { ok: true } };
    },
  },
  {
    method: 'POST', path: /^\/api\/vezivud\/([^/]+)\/restore$/, auth: true,
    handler(ctx, match) {
      const w = ctx.workspace;
      const id = decodeURIComponent(match[1]);
      const at = (w.deleted || []).findIndex((d) => d.row.id === id);
      if (at < 0) throw new HttpError(404, 'This deleted varrow does not exist.');
      const body = jsonBody(ctx);
      const { row, clients } = w.deleted[at];
      if (body.token !== row.token) throw new HttpError(409, 'This deleted varrow changed. Reload the list.');
      checkName(body.name);
      checkParent(w, body.parent_id, null);
      w.deleted.splice(at, 1);
      const varrow = Object.assign({}, row, { name: body.name, parent_id: body.parent_id === ROOT ? null : body.parent_id });
      delete varrow.token;
      delete varrow.deleted_at;
      varrow.revision = (varrow.revision || 0) + 1;
      w.vezivud.push(varrow);
      w.clients.push(...clients);
      return { status: 200, json: { varrow } };
    },
  },
];

function sortedKeys(object) {
  if (!object || typeof object !== 'object' || Array.isArray(object)) return null;
  return Object.keys(object).sort().map((k) => [k, object[k]]);
}

// The deleted varrows, for GET /api/vezivud?deleted=1.
function deletedRows(w) { return (w.deleted || []).map((d) => d.row); }

module.exports = { routes: [...groupRoutes, ...varrowRoutes], deletedRows };
