'use strict';
// Seeds the stand-in service for bench/app_page_stalls.sh through its
// control endpoints: node page_stalls_seed.js CASE SIZE, with CASE one of
//   draft BYTES    a draft of that many bytes first in the Gmail drafts
//   chats COUNT    that many finished conversations from last month ("Earlier")
//   month COUNT    that many events spread over this month's days
//   mail BYTES     the first Gmail inbox thread: one message of that many bytes
// CERTS names the stand-in's certificate folder.
const fs = require('fs');
const https = require('https');
const crypto = require('crypto');

const [kind, sizeText] = process.argv.slice(2);
const size = Number(sizeText);
const ca = fs.readFileSync(`${process.env.CERTS}/ca.pem`);
const agent = new https.Agent({ keepAlive: true, maxSockets: 16, ca });

function call(method, path, body) {
  const data = Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = https.request({ host: 'localhost', port: 8443, method, path, agent,
      headers: { 'Content-Type': 'application/json', 'Content-Length': data.length } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => (res.statusCode === 200 ? resolve() :
        reject(new Error(`${method} ${path}: ${res.statusCode} ${Buffer.concat(chunks).toString().slice(0, 300)}`))));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// Text as mail is: quoted lines of words, of about `bytes` bytes.
function prose(bytes) {
  const words = ['order', 'delivery', 'invoice', 'spring', 'samples', 'thank', 'you', 'for', 'the', 'note', 'we',
    'will', 'follow', 'up', 'this', 'week', 'with', 'details', 'and', 'dates'];
  const lines = [];
  let total = 0;
  for (let n = 0; total < bytes; n++) {
    let line = n % 40 === 0 ? `On day ${n / 40}, Anna wrote:` : '>';
    for (let w = 0; w < 12; w++) line += ' ' + words[(n * 7 + w * 3) % words.length];
    lines.push(line);
    total += line.length + 1;
  }
  return lines.join('\n').slice(0, bytes);
}

const uuid = () => crypto.randomUUID();
const now = Math.floor(Date.now() / 1000);

async function main() {
  if (kind === 'draft') {
    const drafts = [];
    for (let i = 0; i < 3; i++) {
      const body = i === 0 ? prose(size) : `Hello,\n\nThank you for your note ${i}.\n\nBest regards,\nOwner`;
      drafts.push({ id: uuid(), revision: 1, content_hash: crypto.createHash('sha256').update(body).digest('hex'),
        state: 'awaiting_approval', sender_ready: true,
        message: { from: 'owner@sylvarin.test', to: ['anna@alderfinch.test'], cc: [], bcc: [],
          subject: `Re: Spring order ${i}`, in_reply_to: `<m${i}@mail.test>`, references: [`<m${i}@mail.test>`],
          thread_id: `t${i}`, body, attachments: [] } });
    }
    await call('PUT', '/__control/mail/drafts', { mailbox: 'gmail', drafts });
  } else if (kind === 'chats') {
    const ids = Array.from({ length: size }, (_, i) => i);
    const one = async (i) => call('PUT', `/__control/chat/conversations/${uuid()}`, {
      state: 'completed', task: `Look into order ${i} from the spring catalogue.`, title: `Order ${i}`,
      created_at: now - 40 * 86400 - i * 600, result: `Order ${i} is on its way.` });
    for (let at = 0; at < ids.length; at += 64) await Promise.all(ids.slice(at, at + 64).map(one));
  } else if (kind === 'month') {
    const today = new Date();
    const year = today.getUTCFullYear(), month = today.getUTCMonth();
    const days = new Date(Date.UTC(year, month + 1, 0)).getUTCDate();
    const events = [];
    for (let i = 0; i < size; i++) {
      const day = 1 + (i % days), slot = Math.floor(i / days);
      const start = new Date(Date.UTC(year, month, day, 6 + (slot % 12), (slot * 7) % 60));
      const end = new Date(start.getTime() + 30 * 60000);
      const id = `bench-${i}`;
      events.push({ id, summary: `Meeting ${i}`, status: 'confirmed',
        start: { dateTime: start.toISOString().replace('.000', ''), timeZone: 'Europe/Sofia' },
        end: { dateTime: end.toISOString().replace('.000', ''), timeZone: 'Europe/Sofia' },
        htmlLink: `https://calendar.stand-in.test/event?eid=${id}` });
    }
    await call('PATCH', '/__control/calendar', { events: { 'work@stand-in.test': events } });
  } else if (kind === 'mail') {
    await call('PATCH', '/__control/mail', { threads: { 'gmail|gmail-inbox-0': [{
      subject: 'Quarterly plan', sender: 'Ada Birch <ada@birchline.test>', at: now - 3600,
      to: 'Owner <owner@sylvarin.test>', body: prose(size), text: 'unused' }] } });
  } else {
    throw new Error(`unknown case ${kind}`);
  }
  agent.destroy();
}

main().catch((e) => { console.error(e.message); process.exit(1); });
