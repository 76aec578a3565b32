'use strict';
// LinkedIn: the owner's connection, conversations and messages (newest
// first, older pages after), and replies. A reply is stored once per id
// however often it is posted.
const { HttpError, jsonBody } = require('../http');
const { encodeCursor } = require('../paging');

const CHAT_PAGE = 6;
const MESSAGE_PAGE = 6;
const BASE_TIME = Date.UTC(2026, 10, 3, 8, 0, 0) / 1000;

function seedState() {
  const people = [['Mira Holt', 'Head of Partnerships, Larch Media'], ['Jonas Quill', 'Founder, Quillwood Paper'],
    ['Priya Spruce', 'Buyer, Spruce & Co'], ['Leo Thorn', 'Operations, Thornfield Farm'],
    ['Nadia Umber', 'Owner, Umber Coffee'], ['Sam Vale', 'Producer, Valewood Audio'],
    ['Eva Willow', 'Care lead, Willowbank Care'], ['Karl Yew', 'Designer, Yewtree Games']];
  const chats = [];
  const messages = {};
  people.forEach(([name, role], i) => {
    const id = `li-chat-${i + 1}`;
    const list = [];
    const count = i === 0 ? 9 : 3;
    for (let m = 0; m < count; m++) {
      const own = m % 2 === 1;
      list.push({ id: `${id}-m${m}`, at: BASE_TIME - i * 86400 + m * 300, sender: own ? 'You' : name,
        text: own ? `Thanks, ${name.split(' ')[0]} — point ${m} noted.` : `Hello! A note on point ${m} from ${role}.`, own });
    }
    const chat = { id, preview: list[list.length - 1].text };
    if (i % 3 === 2) chat.title = name; else chat.name = name;
    chats.push(chat);
    messages[id] = list;
  });
  return { connected: true, connection: 'li-connection-1', account: 'Owner · Sylvarin Demo Co.', chats, messages, sends: new Map() };
}

function state(store) {
  if (!store.linkedin) store.linkedin = seedState();
  return store.linkedin;
}

function offsetOf(text) {
  if (!text) return 0;
  try {
    const value = JSON.parse(Buffer.from(text, 'base64url').toString('utf8'));
    if (Number.isInteger(value.o) && value.o >= 0) return value.o;
  } catch (e) { /* fall through */ }
  throw new HttpError(400, 'The page cursor is not valid.');
}

function connected(ctx) {
  const s = state(ctx.store);
  if (!s.connected) throw new HttpError(409, 'LinkedIn is not connected.');
  const header = ctx.req.headers['x-linkedin-connection'];
  if (header !== s.connection) throw new HttpError(409, 'The LinkedIn connection changed.');
  return s;
}

const routes = [
  {
    method: 'GET', path: /^\/api\/linkedin\/connection$/, auth: true,
    handler(ctx) {
      const s = state(ctx.store);
      const json = { connected: s.connected };
      if (s.connected) { json.connection = s.connection; json.account = s.account; }
      return { status: 200, json };
    },
  },
  {
    method: 'GET', path: /^\/api\/linkedin\/chats$/, auth: true,
    handler(ctx) {
      const s = connected(ctx);
      const offset = offsetOf(ctx.query.get('cursor'));
      const json = { items: s.chats.slice(offset, offset + CHAT_PAGE) };
      if (offset + CHAT_PAGE < s.chats.length) json.next = encodeCursor(offset + CHAT_PAGE);
      return { status: 200, json };
    },
  },
  {
    method: 'GET', path: /^\/api\/linkedin\/messages$/, auth: true,
    handler(ctx) {
      const s = connected(ctx);
      const list = s.messages[ctx.query.get('conversation') || ''];
      if (!list) throw new HttpError(404, 'No such conversation.');
      const newest = list.slice().reverse();
      const offset = offsetOf(ctx.query.get('cursor'));
      const json = { items: newest.slice(offset, offset + MESSAGE_PAGE) };
      if (offset + MESSAGE_PAGE < newest.length) json.next = encodeCursor(offset + MESSAGE_PAGE);
      return { status: 200, json };
    },
  },
  {
    method: 'POST', path: /^\/api\/linkedin\/send$/, auth: true,
    handler(ctx) {
      const body = jsonBody(ctx);
      const s = state(ctx.store);
      for (const key of ['id', 'conversation', 'text', 'connection']) {
        if (typeof body[key] !== 'string' || !body[key]) throw new HttpError(400, 'The message is incomplete.');
      }
      if (!s.connected || body.connection !== s.connection) throw new HttpError(409, 'The LinkedIn connection changed.');
      const list = s.messages[body.conversation];
      if (!list) throw new HttpError(404, 'No such conversation.');
      const known = s.sends.get(body.id);
      if (known) {
        known.posts += 1;
      } else {
        s.sends.set(body.id, { id: body.id, conversation: body.conversation, text: body.text, connection: body.connection, posts: 1 });
        const at = Math.max(Date.now() / 1000, ...list.map((m) => m.at + 1));
        list.push({ id: `sent-${body.id}`, at, sender: 'You', text: body.text, own: true });
        const chat = s.chats.find((c) => c.id === body.conversation);
        if (chat) chat.preview = body.text;
      }
      return { status: 200, json: { ok: true, id: body.id } };
    },
  },
];

// PATCH /__control/linkedin {connected?, connection?, account?};
// GET /__control/linkedin/sends: every reply received, with its post count.
function control(ctx) {
  const s = state(ctx.store);
  if (ctx.method === 'PATCH' && ctx.path === '/__control/linkedin') {
    const body = jsonBody(ctx);
    if (typeof body.connected === 'boolean') s.connected = body.connected;
    if (typeof body.connection === 'string') s.connection = body.connection;
    if (typeof body.account === 'string') s.account = body.account;
    return { status: 200, json: { ok: true } };
  }
  if (ctx.method === 'GET' && ctx.path === '/__control/linkedin/sends') {
    return { status: 200, json: { sends: [...s.sends.values()] } };
  }
  return null;
}

module.exports = { routes, control };
