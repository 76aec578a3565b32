#!/usr/bin/env node
'use strict';
// The stand-in model provider: an OpenAI-compatible service on loopback only.
//   node server.js (--cert DIR | --http) [--port 0] [--key KEY] [--model MODEL]
//                  [--script FILE] [--log FILE] [--dialect NAME] [--exit-with-stdin]
// Prints "listening <url>" (the base URL, ending in /v1) once it accepts
// connections. See README.md for the script format.
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');

// The ways real providers differ from the well-behaved stream, which the demo
// model can be told to speak (--dialect, or POST /control/dialect).
const DIALECTS = ['error-mid-stream', 'calls-without-index', 'non-streamed', 'refusal',
  'hang-before-first-byte', 'hang-between-events'];

function parseArgs(argv) {
  const out = { port: 0, cert: null, http: false, key: 'sylvarin-model-key', model: 'sylvarin-demo',
    script: null, log: null, dialect: '', exitWithStdin: false };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    const value = argv[i + 1];
    if (name === '--exit-with-stdin') { out.exitWithStdin = true; continue; }
    if (name === '--http') { out.http = true; continue; }
    if (name === '--port') out.port = Number(value);
    else if (name === '--cert') out.cert = value;
    else if (name === '--key') out.key = value;
    else if (name === '--model') out.model = value;
    else if (name === '--script') out.script = value;
    else if (name === '--log') out.log = value;
    else if (name === '--dialect') out.dialect = value;
    else { console.error(`unknown argument ${name}`); process.exit(2); }
    i++;
  }
  if (!out.http && !out.cert) { console.error('--cert DIR (see tools/cloud/make-certs.sh) or --http is required'); process.exit(2); }
  if (out.dialect && !DIALECTS.includes(out.dialect)) { console.error(`unknown dialect ${out.dialect}; one of ${DIALECTS.join(', ')}`); process.exit(2); }
  return out;
}

const args = parseArgs(process.argv.slice(2));
let dialect = args.dialect;
let script = args.script ? JSON.parse(fs.readFileSync(args.script, 'utf8')) : [];
let counter = 0;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Replies held by a `hold` entry until POST /control/release (or until their
// client goes away).
let held = [];
const now = () => process.hrtime.bigint().toString();  // CLOCK_MONOTONIC, in ns

function logRequest(req, body) {
  if (!args.log) return;
  const line = JSON.stringify({ method: req.method, path: req.url, headers: req.headers,
    rawHeaders: req.rawHeaders, body: body.toString('base64') });
  fs.appendFileSync(args.log, line + '\n');
}

function sendJSON(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
  res.end(body);
}

function chunk(id, delta, finish) {
  return { id, object: 'chat.completion.chunk', created: 0, model: args.model,
    choices: [{ index: 0, delta, finish_reason: finish === undefined ? null : finish }] };
}

function sse(value) {
  return Buffer.from(`data: ${typeof value === 'string' ? value : JSON.stringify(value)}\n\n`);
}

// Splits `text` into pieces of at most `size` characters (code units, so a
// piece may end inside an escape of the JSON text it becomes part of).
function pieces(text, size) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out.length ? out : [''];
}

// The text of every message of a request, in order: what a model reads.
function conversationText(request) {
  const messages = request && Array.isArray(request.messages) ? request.messages : [];
  return messages.map((m) => {
    if (!m) return '';
    if (typeof m.content === 'string') return m.content;
    if (Array.isArray(m.content)) return m.content.filter((p) => p && typeof p.text === 'string').map((p) => p.text).join('\n');
    return '';
  }).join('\n');
}

// A tool call's arguments text. With `captures` ({NAME: pattern}), each
// "{{NAME}}" becomes the first group of the pattern's first match in the
// conversation, the way a model copies an id it was given; a pattern that
// does not match leaves its placeholder.
function toolArguments(call, request) {
  let text = call.arguments !== undefined ? call.arguments : JSON.stringify(call.argumentsObject || {});
  if (call.captures && typeof call.captures === 'object') {
    const read = conversationText(request);
    for (const [name, pattern] of Object.entries(call.captures)) {
      const found = new RegExp(pattern).exec(read);
      if (found && found[1] !== undefined) text = text.split(`{{${name}}}`).join(found[1]);
    }
  }
  return text;
}

// The SSE events of a reply made of text and/or one tool call.
function streamEvents(entry, request) {
  const id = `chatcmpl-${++counter}`;
  const events = [];
  if (entry.text !== undefined) {
    for (const part of pieces(entry.text, entry.textPiece || 8)) events.push(chunk(id, { content: part }));
  }
  const calls = toolCallsOf(entry);
  if (entry.withoutIndex || entry.callsInOneChunk) {
    // Whole calls: without "index" (each keyed by its id, if any), and all in
    // one chunk or one chunk each.
    const whole = calls.map((call, i) => {
      const out = { type: 'function', function: { name: call.name || 'sylvarin_reply', arguments: toolArguments(call, request) } };
      if (!entry.withoutIndex) out.index = i;
      if (call.id !== null) out.id = call.id || `call_${i + 1}`;
      return out;
    });
    if (entry.callsInOneChunk) events.push(chunk(id, { role: 'assistant', tool_calls: whole }));
    else for (const call of whole) events.push(chunk(id, { tool_calls: [call] }));
  } else {
    // Each call as deltas keyed by its index: its head, the rest of its name
    // and its argument fragments; interleaved across calls or one by one.
    const perCall = calls.map((call, i) => {
      const text = toolArguments(call, request);
      const splits = call.splits || [];
      let at = 0;
      const fragments = [];
      for (const s of splits) { fragments.push(text.slice(at, s)); at = s; }
      fragments.push(text.slice(at));
      const name = call.name || 'sylvarin_reply';
      const nameSplit = call.nameSplit || name.length;
      const deltas = [{ index: i, id: call.id || `call_${i + 1}`, type: 'function',
        function: { name: name.slice(0, nameSplit), arguments: '' } }];
      if (nameSplit < name.length) deltas.push({ index: i, function: { name: name.slice(nameSplit) } });
      for (const f of fragments) deltas.push({ index: i, function: { arguments: f } });
      return deltas;
    });
    if (entry.interleave) {
      for (let step = 0; perCall.some((d) => step < d.length); step++) {
        for (const deltas of perCall) if (step < deltas.length) events.push(chunk(id, { tool_calls: [deltas[step]] }));
      }
    } else {
      for (const deltas of perCall) for (const d of deltas) events.push(chunk(id, { tool_calls: [d] }));
    }
    if (events.length && calls.length) {
      const first = events.length - perCall.reduce((n, d) => n + d.length, 0);
      events[first].choices[0].delta.role = 'assistant';
    }
  }
  if (entry.error !== undefined) {
    // A provider's error inside a stream whose head said 200: no finish, no [DONE].
    events.push({ error: entry.error });
    return events.map((e) => sse(e));
  }
  const finish = entry.finishReason || (calls.length ? 'tool_calls' : 'stop');
  events.push(chunk(id, {}, finish));
  if (entry.usage) events.push({ id, object: 'chat.completion.chunk', choices: [],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 } });
  const out = events.map((e) => sse(e));
  if (entry.done !== false) out.push(sse('[DONE]'));
  return out;
}

// The tool calls of an entry: `toolCalls`, or the one `toolCall`.
function toolCallsOf(entry) {
  if (Array.isArray(entry.toolCalls)) return entry.toolCalls;
  return entry.toolCall ? [entry.toolCall] : [];
}

function completion(entry, request) {
  const message = { role: 'assistant', content: entry.text !== undefined ? entry.text : null };
  const calls = toolCallsOf(entry);
  if (calls.length) {
    message.tool_calls = calls.map((call, i) => ({ id: call.id || `call_${i + 1}`, type: 'function',
      function: { name: call.name || 'sylvarin_reply', arguments: toolArguments(call, request) } }));
  }
  if (entry.error !== undefined) return Buffer.from(JSON.stringify({ error: entry.error }));
  return Buffer.from(JSON.stringify({ id: `chatcmpl-${++counter}`, object: 'chat.completion', model: args.model,
    choices: [{ index: 0, message, finish_reason: entry.finishReason || (calls.length ? 'tool_calls' : 'stop') }] }));
}

// Without a script: a demo model that answers through the reply tool quoting
// the owner, and after the tool's result ends its turn with a short text.
function demoEntry(request) {
  const messages = Array.isArray(request.messages) ? request.messages : [];
  const tools = Array.isArray(request.tools) ? request.tools : [];
  const reply = tools.map((t) => t && t.function && t.function.name).find((n) => typeof n === 'string' && n.endsWith('sylvarin_reply'));
  const last = messages[messages.length - 1];
  const stream = request.stream !== false;
  if (!reply || (last && last.role === 'tool')) return { stream, text: 'Done.', finishReason: 'stop' };
  const user = [...messages].reverse().find((m) => m && m.role === 'user');
  let said = '';
  if (user && typeof user.content === 'string') said = user.content;
  else if (user && Array.isArray(user.content)) said = user.content.filter((p) => p && typeof p.text === 'string').map((p) => p.text).join('\n');
  return { stream, toolCall: { name: reply, argumentsObject: { result: `You said: ${ownerText(said)}` }, splits: [5, 13, 20] } };
}

// The demo model's answer in the chosen dialect.
function inDialect(entry) {
  switch (dialect) {
    case 'error-mid-stream':
      return { text: 'Let me think', textPiece: 4, error: { message: 'The demo model is overloaded right now. Try again in a minute.',
        type: 'server_error', code: 'overloaded' } };
    case 'calls-without-index':
      return entry.toolCall ? { ...entry, withoutIndex: true } : entry;
    case 'non-streamed':
      return { ...entry, stream: false };
    case 'refusal':
      return { status: 400, json: { error: { message: "This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens.",
        type: 'invalid_request_error', param: 'messages', code: 'context_length_exceeded' } } };
    case 'hang-before-first-byte':
      return { hold: true };
    case 'hang-between-events':
      return { text: 'Thinking it over', textPiece: 8, hangAfter: 1 };
    default:
      return entry;
  }
}

// The owner's own words in a local agent's prompt: the claimed turn's
// instruction in the claim metadata that ends it; else the whole message.
function ownerText(said) {
  const marker = 'CLAIM METADATA:\n';
  const at = said.lastIndexOf(marker);
  if (at < 0) return said;
  try {
    const claim = JSON.parse(said.slice(at + marker.length));
    const turn = claim && claim.context && claim.context.conversation_turn;
    if (turn && typeof turn.instruction === 'string' && turn.instruction.trim() !== '') return turn.instruction;
  } catch (e) { /* not the claim's JSON */ }
  return said;
}

// The body pieces of one scripted entry, in order. A piece is a Buffer, or a
// function that makes one at send time (for send stamps).
function bodyPieces(entry, request) {
  if (entry.bodyBase64 !== undefined) return [Buffer.from(entry.bodyBase64, 'base64')];
  if (entry.body !== undefined) return [Buffer.from(entry.body)];
  if (entry.json !== undefined) return [Buffer.from(JSON.stringify(entry.json))];
  if (entry.bodyBytes !== undefined) {
    const body = Buffer.alloc(entry.bodyBytes, entry.fill || 'x');
    if (entry.keyAt !== undefined) Buffer.from(args.key).copy(body, entry.keyAt);
    return [body];
  }
  if (entry.stampEvents) {
    const { count, content } = entry.stampEvents;
    const id = `chatcmpl-${++counter}`;
    const out = [];
    for (let i = 0; i < count; i++) {
      out.push(() => { const c = chunk(id, { content: content || 'x' }); c.sent_ns = now(); return sse(c); });
    }
    out.push(() => { const c = chunk(id, {}, 'stop'); c.sent_ns = now(); return sse(c); });
    out.push(() => sse('[DONE]'));
    return out;
  }
  if (entry.stream === false || (entry.stream === undefined && request && request.stream === false)) return [completion(entry, request)];
  if (entry.error !== undefined && entry.status !== undefined && entry.status !== 200) return [Buffer.from(JSON.stringify({ error: entry.error }))];
  return streamEvents(entry, request);
}

// Cuts the pieces at the given write sizes (the last size repeats).
function resplit(buffers, sizes) {
  const all = Buffer.concat(buffers);
  const out = [];
  let at = 0;
  let i = 0;
  while (at < all.length) {
    const size = sizes[Math.min(i++, sizes.length - 1)];
    out.push(all.subarray(at, at + size));
    at += size;
  }
  return out;
}

// Waits in `held` until POST /control/release, or until the client goes away.
function heldUntilRelease(res) {
  return new Promise((resolve) => {
    if (res.destroyed) { resolve(); return; }
    const gone = () => { held = held.filter((w) => w !== waiter); resolve(); };
    const waiter = { resolve: () => { res.off('close', gone); resolve(); } };
    held.push(waiter);
    res.on('close', gone);
  });
}

async function respond(req, res, entry, request) {
  // The request was read whole; the connection closes with no answer at all.
  if (entry.drop) { req.socket.destroy(); return; }
  if (entry.hold) {
    await heldUntilRelease(res);
    if (res.destroyed) return;
  }
  if (entry.delayMs) await sleep(entry.delayMs);
  const status = entry.status || 200;
  let mediaType = entry.contentType;
  let pieceList = bodyPieces(entry, request);
  if (!mediaType) mediaType = (entry.stream === false || (entry.stream === undefined && request && request.stream === false) ||
    entry.bodyBytes !== undefined || entry.json !== undefined) ? 'application/json' : 'text/event-stream';
  const headers = { 'Content-Type': mediaType };
  if (entry.location) headers.Location = entry.location;
  if (entry.contentLength !== undefined) headers['Content-Length'] = String(entry.contentLength);
  if (entry.writes) pieceList = resplit(pieceList.map((p) => (typeof p === 'function' ? p() : p)), entry.writes);
  res.writeHead(status, headers);
  if (res.flushHeaders) res.flushHeaders();
  let sent = 0;
  for (let i = 0; i < pieceList.length; i++) {
    // A provider that stops between two events, the connection still open.
    if (entry.hangAfter !== undefined && i >= entry.hangAfter) return;
    if (i > 0 && entry.dripMs) await sleep(entry.dripMs);
    // Each piece only when the test says so: it knows every read of the
    // client's comes after what it did before releasing.
    if (entry.step) await heldUntilRelease(res);
    if (res.destroyed) return;
    let piece = typeof pieceList[i] === 'function' ? pieceList[i]() : pieceList[i];
    if (entry.closeAfter !== undefined && sent + piece.length >= entry.closeAfter) {
      piece = piece.subarray(0, entry.closeAfter - sent);
      if (piece.length) await new Promise((resolve) => res.write(piece, resolve));
      res.destroy();
      return;
    }
    sent += piece.length;
    // Wait for each write to be handed on, so that drips and stamps are real.
    await new Promise((resolve) => res.write(piece, resolve));
  }
  if (entry.stall) return;  // never ends the body; the client gives up
  // Every event written, then the connection breaks before the transfer's
  // own end (no last chunk).
  if (entry.cutAfterEnd) { res.destroy(); return; }
  res.end();
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

async function handle(req, res) {
  const body = await readBody(req);
  const url = req.url || '';
  if (url === '/control/script' && req.method === 'POST') {
    script = JSON.parse(body.toString('utf8'));
    return sendJSON(res, 200, { ok: true, entries: script.length });
  }
  if (url === '/control/pending' && req.method === 'GET') return sendJSON(res, 200, { entries: script.length, held: held.length });
  if (url === '/control/dialect' && req.method === 'POST') {
    const wanted = JSON.parse(body.toString('utf8') || '{}').dialect || '';
    if (wanted && !DIALECTS.includes(wanted)) return sendJSON(res, 400, { error: { message: `unknown dialect ${wanted}` } });
    dialect = wanted;
    return sendJSON(res, 200, { dialect });
  }
  if (url === '/control/connections' && req.method === 'GET') return sendJSON(res, 200, { connections: modelConnections });
  if (url === '/control/close-idle' && req.method === 'POST') {
    // Like a provider ending kept connections it no longer wants: each one
    // that carried a model request and carries none now, answered once
    // every one of them is closed.
    const idle = [...openSockets].filter((socket) => socket.modelRequests && !socket.inFlight);
    await Promise.all(idle.map((socket) => new Promise((resolve) => { socket.once('close', resolve); socket.destroy(); })));
    return sendJSON(res, 200, { closed: idle.length });
  }
  if (url === '/control/release' && req.method === 'POST') {
    const released = held;
    held = [];
    for (const waiter of released) waiter.resolve();
    return sendJSON(res, 200, { released: released.length });
  }
  logRequest(req, body);
  if (!req.socket.modelRequests) modelConnections++;
  req.socket.modelRequests = (req.socket.modelRequests || 0) + 1;
  // An empty key stands for a model host's own local service, open to its callers.
  if (args.key !== '' && req.headers.authorization !== `Bearer ${args.key}`) {
    return sendJSON(res, 401, { error: { message: 'Incorrect API key provided.', type: 'invalid_request_error' } });
  }
  const isModels = url === '/v1/models' && req.method === 'GET';
  const isChat = url === '/v1/chat/completions' && req.method === 'POST';
  if (!isModels && !isChat) return sendJSON(res, 404, { error: { message: 'Not found.' } });
  let request = null;
  if (isChat) {
    try { request = JSON.parse(body.toString('utf8')); } catch (e) { return sendJSON(res, 400, { error: { message: 'Invalid JSON.' } }); }
    if (!request || request.model !== args.model) return sendJSON(res, 404, { error: { message: 'The model does not exist.' } });
  }
  const entry = script.length ? script.shift() : null;
  if (entry) return respond(req, res, entry, request);
  if (isModels) return sendJSON(res, 200, { object: 'list', data: [{ id: args.model, object: 'model', owned_by: 'sylvarin' }] });
  return respond(req, res, inDialect(demoEntry(request)), request);
}

// The connections (over TLS, each one handshake) that carried a model
// request, and those open now.
let modelConnections = 0;
const openSockets = new Set();
const listener = (req, res) => {
  const socket = req.socket;
  socket.inFlight = (socket.inFlight || 0) + 1;
  res.once('close', () => { socket.inFlight--; });
  handle(req, res).catch(() => res.destroy());
};
const server = args.http
  ? http.createServer(listener)
  : https.createServer({
    key: fs.readFileSync(path.join(args.cert, 'server-key.pem')),
    cert: fs.readFileSync(path.join(args.cert, 'server.pem')),
  }, listener);
server.on(args.http ? 'connection' : 'secureConnection', (socket) => {
  openSockets.add(socket);
  socket.once('close', () => openSockets.delete(socket));
});
server.keepAliveTimeout = 5000;
server.listen(args.port, '127.0.0.1', () => {
  process.stdout.write(`listening ${args.http ? 'http' : 'https'}://127.0.0.1:${server.address().port}/v1\n`);
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
// Tests hold a pipe on standard input; when they go away, so does the provider.
if (args.exitWithStdin) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
