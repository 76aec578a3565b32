'use strict';
// The service's MCP endpoint (/mcp) and its OAuth token endpoint
// (/oauth/token). /mcp runs the official MCP SDK's low-level Server behind its
// streamable HTTP transport in stateless JSON-response mode: one server per
// request, fed the body the pipeline already read. Both endpoints check their
// own tokens and sit outside the cookie, CSRF and Origin checks.
//
// The web-standard transport is used (the Node.js class is a thin wrapper
// around it) because it hands back the reply instead of writing it, so the
// scripted faults can still drop or reshape it.
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { WebStandardStreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/webStandardStreamableHttp.js');
const {
  CallToolRequestSchema, ListToolsRequestSchema, McpError, ErrorCode,
} = require('@modelcontextprotocol/sdk/types.js');
const native = require('./native');
// Areas that serve tools of their own: each gives definitions() and
// handlesTool(name) / callTool(ctx, name, args).
const TOOL_AREAS = [require('./executions'), require('./chatfiles')];

const SERVER_NAME = 'vezivud-connect';

const { SKILLS, business } = require('./profile');

const TOOLS = [
  {
    name: 'vezivud_profile',
    description: 'The signed-in account: its e-mail, the permissions of this connection and the connection id.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'vezivud_get_skills',
    description: 'The skills of the account.',
    inputSchema: { type: 'object', properties: {} },
  },
];

function toolResult(value) {
  return { content: [{ type: 'text', text: JSON.stringify(value) }], structuredContent: value };
}

function decodeCursor(text) {
  const offset = Number.parseInt(Buffer.from(String(text), 'base64url').toString('utf8'), 10);
  if (!Number.isInteger(offset) || offset < 0) throw new McpError(ErrorCode.InvalidParams, 'The cursor is not valid.');
  return offset;
}

function catalog() { return [...TOOLS, ...TOOL_AREAS.flatMap((area) => area.definitions())]; }

function buildServer(ctx, connection, settings) {
  const server = new Server({ name: SERVER_NAME, version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, (request) => {
    const cursor = request.params && request.params.cursor;
    const offset = cursor === undefined ? 0 : decodeCursor(cursor);
    const size = Number.isInteger(settings.page_size) && settings.page_size > 0 ? settings.page_size : 50;
    const all = catalog();
    const tools = all.slice(offset, offset + size);
    const reply = { tools };
    if (offset + size < all.length) reply.nextCursor = Buffer.from(String(offset + size)).toString('base64url');
    return reply;
  });
  server.setRequestHandler(CallToolRequestSchema, (request) => {
    const name = request.params.name;
    if (name === 'vezivud_profile') {
      return toolResult({
        email: connection.email, permissions: connection.scopes, connection_id: connection.id,
        business: business(ctx.store),
      });
    }
    if (name === 'vezivud_get_skills') return toolResult({ skills: SKILLS });
    const area = TOOL_AREAS.find((a) => a.handlesTool(name));
    if (area) return area.callTool(Object.assign({}, ctx, { connection }), name, request.params.arguments || {});
    return { isError: true, content: [{ type: 'text', text: 'This tool does not exist.' }] };
  });
  return server;
}

// What a fault rule can match in a request of /mcp: the JSON-RPC method and,
// for tools/call, the tool's name.
function facts(path, body) {
  if (path !== '/mcp' || body.length === 0) return {};
  try {
    const message = JSON.parse(body.toString('utf8'));
    if (!message || typeof message !== 'object') return {};
    const out = { rpc_method: message.method };
    if (message.method === 'tools/call' && message.params) out.tool_name = message.params.name;
    return out;
  } catch (e) {
    return {};
  }
}

function handles(path) { return path === '/mcp' || path === '/oauth/token'; }

function write(ctx, status, headers, body, drop) {
  if (drop) return ctx.req.socket.destroy();
  const out = Buffer.isBuffer(body) ? body : Buffer.from(body);
  ctx.res.writeHead(status, Object.assign({ 'Content-Length': out.length, 'Cache-Control': 'no-store' }, headers));
  return ctx.res.end(out);
}

function writeJson(ctx, status, value, drop, headers) {
  return write(ctx, status, Object.assign({ 'Content-Type': 'application/json' }, headers || {}),
    JSON.stringify(value), drop);
}

// A scripted JSON-RPC reply that echoes the request's id (or names another
// one with rpc_id), optionally padded to an exact size in bytes.
function scriptedReply(ctx, fault, message) {
  let id = 'rpc_id' in fault ? fault.rpc_id : (message && message.id);
  if (fault.rpc_id_upper && typeof id === 'string') id = id.toUpperCase();
  const reply = { jsonrpc: '2.0', id };
  if ('rpc_result' in fault) reply.result = fault.rpc_result;
  if ('rpc_error' in fault) reply.error = fault.rpc_error;
  if (!('rpc_result' in fault) && !('rpc_error' in fault)) reply.result = {};
  let text = JSON.stringify(reply);
  if (Number.isInteger(fault.pad_to) && reply.result && typeof reply.result === 'object' && !Array.isArray(reply.result)) {
    reply.result = Object.assign({}, reply.result, { padding: '' });
    const bare = Buffer.byteLength(JSON.stringify(reply));
    reply.result.padding = 'x'.repeat(Math.max(0, fault.pad_to - bare));
    text = JSON.stringify(reply);
  }
  const headers = Object.assign({ 'Content-Type': 'application/json' }, fault.headers || {});
  // A header given as null is left out (a reply without a content type).
  for (const name of Object.keys(headers)) if (headers[name] === null) delete headers[name];
  return write(ctx, 200, headers, text, fault.drop);
}

async function serveMcp(ctx, fault) {
  const s = native.state(ctx.store);
  const auth = ctx.req.headers.authorization || '';
  const bearer = /^Bearer ([A-Za-z0-9._~+/=-]+)$/.exec(auth);
  const connection = bearer ? s.grantFor(bearer[1]) : null;
  if (!connection) {
    return writeJson(ctx, 401, { error: 'The access token is not valid.' }, fault && fault.drop,
      { 'WWW-Authenticate': 'Bearer' });
  }
  let message;
  try {
    message = JSON.parse(ctx.body.toString('utf8'));
  } catch (e) {
    return writeJson(ctx, 400, { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } },
      fault && fault.drop);
  }
  if (fault && ['rpc_result', 'rpc_error', 'rpc_id', 'rpc_id_upper', 'pad_to'].some((k) => k in fault)) {
    return scriptedReply(ctx, fault, message);
  }
  const server = buildServer(ctx, connection, s.settings);
  const transport = new WebStandardStreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  await server.connect(transport);
  const headers = new Headers();
  for (const [name, value] of Object.entries(ctx.req.headers)) {
    if (typeof value === 'string') headers.set(name, value);
  }
  const request = new Request(`https://${ctx.req.headers.host}/mcp`, { method: 'POST', headers });
  const response = await transport.handleRequest(request, { parsedBody: message });
  const body = Buffer.from(await response.arrayBuffer());
  await server.close();
  const out = {};
  response.headers.forEach((value, name) => { if (name !== 'content-length') out[name] = value; });
  if (fault && fault.hold) {
    // The call is committed; its reply waits for POST /__control/release, or
    // is lost when the client goes away first.
    return new Promise((resume) => {
      ctx.service.held.push(() => {
        if (!ctx.res.destroyed) write(ctx, response.status, out, body, false);
        resume();
      });
      ctx.req.socket.once('close', resume);
    });
  }
  return write(ctx, response.status, out, body, fault && fault.drop);
}

function serveToken(ctx, fault) {
  const drop = fault && fault.drop;
  const refuse = (error) => writeJson(ctx, 400, { error }, drop);
  const type = (ctx.req.headers['content-type'] || '').split(';')[0].trim();
  if (type !== 'application/x-www-form-urlencoded') return refuse('invalid_request');
  const form = new URLSearchParams(ctx.body.toString('utf8'));
  if (form.get('grant_type') !== 'refresh_token') return refuse('unsupported_grant_type');
  if (form.get('resource') !== `https://${ctx.req.headers.host}/mcp`) return refuse('invalid_target');
  const s = native.state(ctx.store);
  const record = s.refresh.get(form.get('refresh_token') || '');
  // A refresh token buys one new pair; a replayed one is refused.
  if (!record || record.used) return refuse('invalid_grant');
  const connection = s.connections.get(record.connectionId);
  if (!connection || form.get('client_id') !== connection.clientId) return refuse('invalid_client');
  record.used = true;
  const tokens = s.issue(connection);
  return writeJson(ctx, 200, {
    access_token: tokens.access,
    refresh_token: tokens.refresh,
    token_type: 'Bearer',
    expires_in: tokens.lifetime,
    scope: connection.scopes.join(' '),
  }, drop);
}

function serve(ctx, fault) {
  if (ctx.method !== 'POST') return writeJson(ctx, 405, { error: 'This method is not allowed here.' }, fault && fault.drop);
  if (ctx.path === '/oauth/token') return serveToken(ctx, fault);
  return serveMcp(ctx, fault);
}

module.exports = { handles, serve, facts, TOOLS, SKILLS, catalog };
