'use strict';
// Mail: the connected mailboxes (folders, search, cursor pages, threads) and
// an entity's mail history (conversations and messages with integer offsets
// and a snapshot token that changes with the history's version).
const crypto = require('crypto');
const { HttpError, jsonBody } = require('../http');
const { encodeCursor } = require('../paging');
const { seededUuid } = require('../ids');

const LIST_PAGE = 8;
const THREAD_PAGE = 2;
const BASE_TIME = Date.UTC(2026, 10, 2, 9, 0, 0) / 1000;

function decodeOffset(text) {
  if (!text) return 0;
  try {
    const value = JSON.parse(Buffer.from(text, 'base64url').toString('utf8'));
    if (Number.isInteger(value.o) && value.o >= 0) return value.o;
  } catch (e) { /* fall through */ }
  throw new HttpError(400, 'The page cursor is not valid.');
}

function mailboxSeed() {
  const people = ['Ada Birch <ada@birchline.test>', 'Tom Cedar <tom@cedar.test>', 'Ines Fern <ines@fernhill.test>',
    'Ola Maple <ola@maplecourt.test>', 'Ravi Rowan <ravi@rowanlegal.test>'];
  const topics = ['Quarterly plan', 'Invoice 1042', 'Site visit', 'C++ workshop', 'Contract renewal', 'Lunch on Friday',
    'Shipping dates', 'New samples', 'Hiring update', 'Board notes', 'Spring catalogue', 'Support ticket'];
  // The Google mailbox has the id under which the Mail review knows the
  // account's Gmail ("gmail"), so the review and the drafts of the Mail page
  // are the mail area's demo ones.
  const accounts = [
    { id: 'gmail', email: 'owner@sylvarin.test', provider: 'google', folders: ['inbox', 'sent', 'all', 'client notes'] },
    { id: 'mbx-outlook', email: 'owner@outlook.test', provider: 'microsoft' },
  ];
  const folders = {};
  const threads = {};
  for (const account of accounts) {
    const names = account.folders || ['inbox', 'sent', 'all'];
    for (const [f, folder] of names.entries()) {
      const items = [];
      const count = folder === 'inbox' ? 12 : 3 + f;
      for (let i = 0; i < count; i++) {
        const id = `${account.id}-${folder.replace(/\s+/g, '-')}-${i}`;
        const subject = topics[(i + f) % topics.length];
        const sender = people[(i + f) % people.length];
        items.push({ id, subject, sender, preview: `About ${subject.toLowerCase()}: a few lines on where things stand and what comes next, with dates.` });
        const messages = [];
        const length = 1 + (i % 4);
        for (let m = 0; m < length; m++) {
          const message = {
            subject: m ? `Re: ${subject}` : subject,
            sender: m % 2 ? 'Owner <owner@sylvarin.test>' : sender,
            at: BASE_TIME + i * 3600 + m * 600,
            to: m % 2 ? [sender, 'Team <team@sylvarin.test>'] : 'Owner <owner@sylvarin.test>',
          };
          if (m === 1) message.cc = 'Finance <finance@sylvarin.test>';
          if (m === 2) message.cc = ['ignored@array.test'];
          if (m % 2) message.text = `Plain text reply ${m} on ${subject}.`;
          else { message.body = `Hello,\n\nHere is message ${m + 1} about ${subject}.\n\nBest regards`; message.text = 'unused'; }
          if (m === 3) message.body_truncated = true;
          if (m === 0 && i % 3 === 0) message.attachments = ['plan.pdf', 'figures.xlsx'];
          if (account.provider === 'google') message.web_url = `https://mail.google.com/mail/u/0/#all/${id}-${m}`;
          else message.web_url = `https://outlook.live.com/mail/0/inbox/id/${id}-${m}`;
          messages.push(message);
        }
        threads[`${account.id}|${id}`] = messages;
      }
      folders[`${account.id}|${folder}`] = items;
    }
  }
  return { accounts, folders, threads };
}

function historySeed() {
  const histories = {};
  const entity = (i) => seededUuid(`demo-entity-${i}`);
  const mail = (c, n, extra) => Object.assign({
    id: `mail-${c}-${n}`, message_id: `<${c}.${n}@mail.test>`, sender: n % 2 ? 'Owner <owner@sylvarin.test>' : 'Ada Birch <ada@birchline.test>',
    to: n % 2 ? 'Ada Birch <ada@birchline.test>' : ['Owner <owner@sylvarin.test>', 'Team <team@sylvarin.test>'],
    sent_at: BASE_TIME + n * 900, source_url: `https://mail.google.com/mail/u/0/#all/${c}${n}`, body: `Message ${n} of ${c}.`,
  }, extra || {});
  // Entity 0: a threaded conversation with a duplicate Message-ID and a reply
  // loop, then enough conversations for a second page.
  const tree = 'plan';
  const treeMails = [
    mail(tree, 0, { body: 'Shall we plan the spring order?' }),
    mail(tree, 1, { in_reply_to: `<${tree}.0@mail.test>`, cc: 'Finance <finance@sylvarin.test>' }),
    mail(tree, 2, { in_reply_to: `<${tree}.0@mail.test>` }),
    mail(tree, 3, { in_reply_to: `<${tree}.1@mail.test>`, references: `<${tree}.0@mail.test> <${tree}.1@mail.test>` }),
    mail(tree, 4, { message_id: `<${tree}.3@mail.test>`, in_reply_to: `<${tree}.2@mail.test>`, body: 'Sent twice by a broken client.' }),
    mail(tree, 5, { in_reply_to: `<${tree}.6@mail.test>`, body: 'A loop: I answer message 6.' }),
    mail(tree, 6, { in_reply_to: `<${tree}.5@mail.test>`, body: 'And I answer message 5.' }),
    mail(tree, 7, { in_reply_to: `<${tree}.3@mail.test>`, references: `<${tree}.0@mail.test> <${tree}.1@mail.test>`, body: '' }),
    mail(tree, 8, { in_reply_to: `<${tree}.7@mail.test>`, source_url: 'ftp://mail.test/8' }),
  ];
  const conversations0 = [{ id: 'conv-plan', subject: 'Spring order plan', last_at: BASE_TIME + 8 * 900 }];
  const mails0 = { 'conv-plan': treeMails };
  for (let k = 1; k <= 13; k++) {
    const id = `conv-${k}`;
    conversations0.push({ id, subject: `Follow-up ${k}`, last_at: BASE_TIME - k * 86400 });
    mails0[id] = [mail(id, 0), mail(id, 1, { in_reply_to: `<${id}.0@mail.test>` })];
  }
  histories[entity(0)] = { version: 1, connected: true, complete: true, conversations: conversations0, mails: mails0 };
  histories[entity(1)] = {
    version: 1, connected: true, complete: false,
    conversations: [{ id: 'conv-b1', subject: 'Introductions', last_at: BASE_TIME - 3600 }],
    mails: { 'conv-b1': [mail('b1', 0), mail('b1', 1, { in_reply_to: '<b1.0@mail.test>' })] },
  };
  histories[entity(2)] = { version: 1, connected: false, complete: true, conversations: [], mails: {} };
  return histories;
}

function state(store) {
  if (!store.mailboxes) {
    store.mailboxes = Object.assign(mailboxSeed(), { histories: historySeed(), conversationPage: 10, mailPage: 5 });
  }
  return store.mailboxes;
}

function snapshotOf(entity, history) {
  return crypto.createHash('sha256').update(`${entity}:${history.version}`).digest('hex');
}

function history(store, entity) {
  const all = state(store).histories;
  if (!all[entity]) all[entity] = { version: 1, connected: true, complete: true, conversations: [], mails: {} };
  return all[entity];
}

// The offset and the snapshot check of a further page.
function offsetOf(ctx, entity, h) {
  if (!ctx.query.has('offset')) return 0;
  const offset = Number(ctx.query.get('offset'));
  if (!Number.isInteger(offset) || offset < 0) throw new HttpError(400, 'The offset is not valid.');
  if (ctx.query.get('snapshot') !== snapshotOf(entity, h)) throw new HttpError(409, 'Mail history changed.');
  return offset;
}

function historyPage(items, offset, size) {
  const slice = items.slice(offset, offset + size);
  const next = offset + size < items.length ? offset + size : null;
  return { slice, next };
}

const routes = [
  {
    method: 'GET', path: /^\/api\/mail\/accounts$/, auth: true,
    handler(ctx) { return { status: 200, json: { accounts: state(ctx.store).accounts } }; },
  },
  {
    method: 'GET', path: /^\/api\/mail\/messages$/, auth: true,
    handler(ctx) {
      const s = state(ctx.store);
      const account = ctx.query.get('account') || '';
      const folder = ctx.query.get('folder') || '';
      if (!s.accounts.some((a) => a.id === account)) throw new HttpError(404, 'No such mailbox.');
      let items = s.folders[`${account}|${folder}`] || [];
      const q = (ctx.query.get('q') || '').trim().toLowerCase();
      if (q) items = items.filter((m) => `${m.subject} ${m.sender} ${m.preview}`.toLowerCase().includes(q));
      const offset = decodeOffset(ctx.query.get('cursor'));
      const slice = items.slice(offset, offset + LIST_PAGE);
      const json = { items: slice };
      if (offset + LIST_PAGE < items.length) json.next = encodeCursor(offset + LIST_PAGE);
      return { status: 200, json };
    },
  },
  {
    method: 'GET', path: /^\/api\/mail\/thread$/, auth: true,
    handler(ctx) {
      const s = state(ctx.store);
      const messages = s.threads[`${ctx.query.get('account') || ''}|${ctx.query.get('message') || ''}`];
      if (!messages) throw new HttpError(404, 'No such message.');
      // Newest first by pages: the first page is the latest messages, a
      // further page the earlier ones.
      const offset = decodeOffset(ctx.query.get('cursor'));
      const end = messages.length - offset;
      const slice = messages.slice(Math.max(0, end - THREAD_PAGE), Math.max(0, end));
      const json = { items: slice };
      if (end - THREAD_PAGE > 0) json.next = encodeCursor(offset + THREAD_PAGE);
      return { status: 200, json };
    },
  },
  {
    method: 'GET', path: /^\/api\/clients\/([^/]+)\/mail-conversations$/, auth: true,
    handler(ctx, match) {
      const entity = decodeURIComponent(match[1]);
      const h = history(ctx.store, entity);
      const offset = offsetOf(ctx, entity, h);
      const { slice, next } = historyPage(h.conversations, offset, state(ctx.store).conversationPage);
      return {
        status: 200,
        json: { snapshot: snapshotOf(entity, h), conversations: slice, next, connected: h.connected, complete: h.complete },
      };
    },
  },
  {
    method: 'GET', path: /^\/api\/clients\/([^/]+)\/mails$/, auth: true,
    handler(ctx, match) {
      const entity = decodeURIComponent(match[1]);
      const h = history(ctx.store, entity);
      const offset = offsetOf(ctx, entity, h);
      const mails = h.mails[ctx.query.get('conversation') || ''];
      if (!mails) throw new HttpError(404, 'No such conversation.');
      // A client whose page was too large to take asks for fewer mails.
      let size = state(ctx.store).mailPage;
      if (ctx.query.has('limit')) {
        const limit = Number(ctx.query.get('limit'));
        if (!Number.isInteger(limit) || limit < 1 || limit > 20) throw new HttpError(400, 'The limit is not valid.');
        size = Math.min(size, limit);
      }
      const { slice, next } = historyPage(mails, offset, size);
      const json = { snapshot: snapshotOf(entity, h), mails: slice };
      if (next !== null) json.next = next;
      return { status: 200, json };
    },
  },
];

// PATCH /__control/mail {entity?, bump?, connected?, complete?,
// conversation_page?, mail_page?, conversations?, mails?, threads?}
function control(ctx) {
  if (ctx.method === 'PATCH' && ctx.path === '/__control/mail') {
    const body = jsonBody(ctx);
    const s = state(ctx.store);
    if (Number.isInteger(body.conversation_page)) s.conversationPage = body.conversation_page;
    if (Number.isInteger(body.mail_page)) s.mailPage = body.mail_page;
    if (Array.isArray(body.accounts)) s.accounts = body.accounts;
    // threads: {"<account>|<message id>": [messages]} replaces those threads.
    if (body.threads && typeof body.threads === 'object') Object.assign(s.threads, body.threads);
    if (body.entity) {
      const h = history(ctx.store, body.entity);
      if (body.bump) h.version += 1;
      if (typeof body.connected === 'boolean') h.connected = body.connected;
      if (typeof body.complete === 'boolean') h.complete = body.complete;
      if (Array.isArray(body.conversations)) h.conversations = body.conversations;
      if (body.mails && typeof body.mails === 'object') h.mails = body.mails;
      return { status: 200, json: { ok: true, snapshot: snapshotOf(body.entity, h) } };
    }
    return { status: 200, json: { ok: true } };
  }
  return null;
}

module.exports = { routes, control, snapshotOf };
