'use strict';
// The workspace: entities ("clients"), varrows ("vezivud"), entity groups,
// entity connections (tasks are in tasks.js).
const { HttpError, jsonBody } = require('../http');
const { page } = require('../paging');
const { deletedRows } = require('./organisation');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
// Fields the service keeps for itself.
const READ_ONLY = new Set(['id', 'revision', 'created_at', 'updated_at']);

function pagedList(key, items, query, max) {
  const { slice, next } = page(items, query, max);
  const json = { [key]: slice };
  if (next) json.next = next;
  return { status: 200, json };
}

const routes = [
  {
    method: 'GET', path: /^\/api\/clients$/, auth: true,
    handler(ctx) { return { status: 200, json: { clients: ctx.workspace.clients } }; },
  },
  {
    method: 'GET', path: /^\/api\/vezivud$/, auth: true,
    handler(ctx) {
      const w = ctx.workspace;
      if (ctx.query.get('deleted') === '1') return { status: 200, json: { vezivud: deletedRows(w) } };
      const json = { vezivud: w.vezivud, root_name: w.rootName };
      if (w.rootLogo) json.root_logo = w.rootLogo;
      return { status: 200, json };
    },
  },
  {
    method: 'GET', path: /^\/api\/entity-groups$/, auth: true,
    handler(ctx) { return pagedList('groups', ctx.workspace.groups, ctx.query, 500); },
  },
  {
    method: 'GET', path: /^\/api\/entity-connections$/, auth: true,
    handler(ctx) { return pagedList('connections', ctx.workspace.connections, ctx.query, 500); },
  },
  {
    method: 'PATCH', path: /^\/api\/clients\/([^/]+)$/, auth: true,
    handler(ctx, match) {
      const id = decodeURIComponent(match[1]);
      if (!UUID.test(id)) throw new HttpError(404, 'This entity does not exist.');
      const client = ctx.workspace.clients.find((c) => c.id === id.toLowerCase());
      if (!client) throw new HttpError(404, 'This entity does not exist.');
      const body = jsonBody(ctx);
      if (!Number.isInteger(body.revision)) throw new HttpError(400, 'The change has no revision.');
      if (body.revision !== client.revision) {
        throw new HttpError(409, 'This entity changed. Reload it.', { client });
      }
      for (const [key, value] of Object.entries(body)) {
        if (!READ_ONLY.has(key)) client[key] = value;
      }
      client.revision += 1;
      client.updated_at = Math.floor(Date.now() / 1000);
      return { status: 200, json: { client } };
    },
  },
];

module.exports = { routes };
