'use strict';
// The checks of entity_end_to_end.sh over the stand-in's request log (one
// JSON object per line) and its control read of the workspace. Each command
// prints what the script needs next, or a reason on standard error and
// exits 1.
//   created LOG NAME COUNTRY              the id of the one POST creating NAME
//   stored STATE ID NAME COUNTRY          the service holds it under that id
//   put LOG ENTITY TITLE REVISION         "<meeting id> <line>" of the one PUT
//                                         of a meeting titled TITLE
//   listed LOG ENTITY LINE                the meetings were read after LINE
//   meeting STATE ENTITY ID TITLE REVISION  the service holds that meeting
const fs = require('fs');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

function refuse(reason) {
  process.stderr.write(`${reason}\n`);
  process.exit(1);
}

function entries(file) {
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line, index) => {
    const entry = JSON.parse(line);
    let body = null;
    try { body = entry.body ? JSON.parse(entry.body) : null; } catch (_) { body = null; }
    return { line: index + 1, method: entry.method, path: entry.path, body };
  });
}

function state(file) { return JSON.parse(fs.readFileSync(file, 'utf8')); }

const [command, ...args] = process.argv.slice(2);

if (command === 'created') {
  const [log, name, country] = args;
  const posts = entries(log).filter((e) => e.method === 'POST' && e.path === '/api/clients' && e.body && e.body.name === name);
  if (posts.length !== 1) refuse(`${posts.length} creations of "${name}" were sent, not one`);
  const body = posts[0].body;
  if (body.country !== country) refuse(`the creation carries the country ${JSON.stringify(body.country)}, not ${country}`);
  if (body.revision !== 0) refuse(`the creation carries the revision ${JSON.stringify(body.revision)}, not 0`);
  if (typeof body.id !== 'string' || !UUID.test(body.id)) refuse(`the creation's id ${JSON.stringify(body.id)} is no lowercase UUID`);
  console.log(body.id);
} else if (command === 'stored') {
  const [file, id, name, country] = args;
  const client = (state(file).clients || []).find((c) => c.id === id);
  if (!client) refuse(`the service holds no entity ${id}`);
  if (client.name !== name || client.country !== country) refuse(`the service holds ${JSON.stringify(client)}`);
  if (!(client.revision >= 1) || client.deleted_at) refuse(`the stored entity is not live: ${JSON.stringify(client)}`);
} else if (command === 'put') {
  const [log, entity, title, revision] = args;
  const prefix = `/api/clients/${entity}/meetings/`;
  const puts = entries(log).filter((e) => e.method === 'PUT' && e.path.startsWith(prefix) && e.body && e.body.data &&
    e.body.data.title === title);
  if (puts.length !== 1) refuse(`${puts.length} saves of the meeting "${title}" were sent, not one`);
  const put = puts[0];
  if (put.body.revision !== Number(revision)) refuse(`the save carries the revision ${JSON.stringify(put.body.revision)}, not ${revision}`);
  const id = put.path.slice(prefix.length);
  if (!UUID.test(id)) refuse(`the meeting's id ${JSON.stringify(id)} is no lowercase UUID`);
  console.log(`${id} ${put.line}`);
} else if (command === 'listed') {
  const [log, entity, line] = args;
  const reads = entries(log).filter((e) => e.line > Number(line) && e.method === 'GET' && e.path === `/api/clients/${entity}/meetings`);
  if (reads.length < 1) refuse(`the meetings were not read again after line ${line}`);
} else if (command === 'meeting') {
  const [file, entity, id, title, revision] = args;
  const meetings = (state(file).meetings || {})[entity] || [];
  const meeting = meetings.find((m) => m.id === id);
  if (!meeting) refuse(`the service holds no meeting ${id} for ${entity}: ${JSON.stringify(meetings)}`);
  if (meeting.title !== title || meeting.revision !== Number(revision)) refuse(`the service holds ${JSON.stringify(meeting)}`);
} else {
  refuse(`unknown command ${command}`);
}
