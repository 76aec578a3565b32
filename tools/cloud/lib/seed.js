'use strict';
// Demo data: a business root, a few varrows, a few dozen entities with stages,
// groups, connections and tasks. Deterministic, so ids stay stable.
const { seededUuid } = require('./ids');
const { emptyWorkspace } = require('./store');
const { DEMO_ACCOUNT, DEMO_EMAIL, DEMO_PASSWORD } = require('./demo-account');
const tasks = require('./areas/tasks');
const chat = require('./areas/chat');

const STAGES = ['prospects', 'demo', 'active'];
const PRIORITIES = ['high', 'normal', 'low'];
const NAMES = [
  'Alder & Finch', 'Birchline Studio', 'Cedar Works', 'Driftwood Supply', 'Elmstead Foods', 'Fernhill Labs',
  'Glenmoor Textiles', 'Hazel Row Books', 'Ironbark Tools', 'Juniper Health', 'Kestrel Freight', 'Larch Media',
  'Maple Court Hotel', 'Northwind Bikes', 'Oakridge Dental', 'Pinecrest Realty', 'Quillwood Paper', 'Rowan Legal',
  'Spruce & Co', 'Thornfield Farm', 'Umber Coffee', 'Valewood Audio', 'Willowbank Care', 'Yewtree Games',
  'Ashgrove Print', 'Beechwood Bakery', 'Copperleaf Design', 'Dunmore Cycles', 'Eastbrook Clinic',
  'Foxglove Flowers', 'Greystone Builders', 'Holly Lane Vets', 'Ivywell Schools', 'Jasper Optics',
  'Kingsley Motors', 'Linden Gardens',
];

// What a small business's to-do list holds; each task also names its entity.
const TASK_TITLES = [
  'Send the spring price list', 'Confirm the delivery date', 'Call about the contract renewal',
  'Share the revised quote', 'Book a visit to their shop', 'Ask for feedback on the samples',
  'Chase the March invoice', 'Introduce our new account manager', 'Send the signed agreement',
  'Plan the autumn promotion', 'Follow up on the trade fair meeting', 'Check their stock levels',
  'Prepare the quarterly review', 'Send a thank-you note', 'Agree the payment terms',
];

function day(offset) {
  const d = new Date(Date.UTC(2026, 0, 1) + offset * 86400000);
  return d.toISOString().slice(0, 10);
}

// The file of tools/cloud/demo-logos/ that holds a demo name's logo.
function logoFile(name) {
  return `${name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '')}.png`;
}

function build(prefix, entityCount, taskCount, rootName) {
  const w = emptyWorkspace(rootName);
  w.rootLogo = { version: '1', width: 400, height: 100 };
  // The demo's logos are fixed pictures (made by tools/demo-logos/), by
  // card id; other workspaces get pictures drawn from the id.
  const demoLogos = prefix === 'demo' ? new Map([['wendrel', 'root.png']]) : null;
  const varrowNames = ['Retail', 'Wholesale', 'Partners', 'Online'];
  varrowNames.forEach((name, i) => {
    const varrow = {
      id: seededUuid(`${prefix}-varrow-${i}`),
      name,
      parent_id: i === 3 ? seededUuid(`${prefix}-varrow-0`) : null,
      revision: 1,
    };
    if (i % 2 === 0) {
      varrow.logo = { version: '1', width: 120, height: 48 };
      if (demoLogos) demoLogos.set(varrow.id, `varrow-${logoFile(name)}`);
    }
    w.vezivud.push(varrow);
  });
  for (let i = 0; i < entityCount; i++) {
    const base = NAMES[i % NAMES.length];
    w.clients.push({
      id: seededUuid(`${prefix}-entity-${i}`),
      name: entityCount > NAMES.length ? `${base} ${Math.floor(i / NAMES.length) + 1}` : base,
      varrow: w.vezivud[i % w.vezivud.length].id,
      stage: STAGES[(i * 7) % STAGES.length],
      revision: 1,
      // Every third entity has a logo; some carry a version, the rest go by revision.
      logo: i % 3 === 0,
      logo_version: i % 6 === 0 ? `v${i}` : '',
      goal: '',
      country: ['BG', 'DE', 'FR', 'GB', 'US'][i % 5],
      created_at: 1767225600 + i * 60,
    });
    if (demoLogos && i % 3 === 0 && entityCount <= NAMES.length) demoLogos.set(w.clients[i].id, logoFile(base));
  }
  if (demoLogos) Object.defineProperty(w, 'demoLogos', { value: demoLogos, enumerable: false });
  const groupCount = Math.max(1, Math.min(4, Math.ceil(entityCount / 9)));
  for (let g = 0; g < groupCount; g++) {
    w.groups.push({
      id: seededUuid(`${prefix}-group-${g}`),
      name: ['Key accounts', 'Local partners', 'Follow up', 'Events'][g % 4],
      varrow_id: w.vezivud[g % w.vezivud.length].id,
      members: w.clients.filter((c) => c.varrow === w.vezivud[g % w.vezivud.length].id).slice(0, 6).map((c) => c.id),
      created_at: 1767225600 + g * 3600,
      revision: 1,
    });
  }
  const connectionCount = Math.floor(entityCount / 2);
  for (let c = 0; c < connectionCount; c++) {
    const a = w.clients[(c * 3) % entityCount];
    // Once the sources wrap round, a longer step, so that no pair repeats.
    const b = w.clients[(c * 3 + 5 + 2 * Math.floor((c * 3) / entityCount)) % entityCount];
    if (a.id === b.id) continue;
    w.connections.push({ id: seededUuid(`${prefix}-connection-${c}`), source_id: a.id, target_id: b.id, kind: 'related' });
  }
  // Statuses as stored; snooze and due days relative to the service's day,
  // so the filters hold the same tasks whenever the demo runs.
  for (let t = 0; t < taskCount; t++) {
    const filter = ['next', 'next', 'snoozed', 'done'][t % 4];
    const task = {
      id: seededUuid(`${prefix}-task-${t}`),
      title: TASK_TITLES[t % TASK_TITLES.length],
      client_id: w.clients[t % entityCount].id,
      status: filter === 'done' ? 'done' : 'open',
      priority: PRIORITIES[t % 3],
      reason: t % 3 === 0 ? 'Waiting for their reply.' : '',
      outcome: t % 2 === 0 ? 'They confirmed the next step.' : '',
      created_at: 1767225600 + t * 37,
      revision: 1,
    };
    if (t % 5 !== 0) task.due_on = tasks.dayFrom(((t * 11) % 60) - 20);
    if (filter === 'snoozed') task.snoozed_until = tasks.dayFrom(3 + (t % 20));
    w.tasks.push(task);
  }
  return w;
}

// `choice` is "demo" or "bench:<entities>:<tasks>".
function seed(store, choice) {
  let workspace;
  if (choice && choice.startsWith('bench:')) {
    const [, entities, tasks] = choice.split(':');
    workspace = build('bench', Number(entities), Number(tasks), 'Sylvarin Benchmark Co.');
  } else {
    workspace = build('demo', NAMES.length, 60, 'Sylvarin Demo Co.');
  }
  store.addAccount(DEMO_EMAIL, DEMO_PASSWORD, DEMO_ACCOUNT, workspace);
  if (!(choice && choice.startsWith('bench:'))) chat.seed(store, DEMO_ACCOUNT, seededUuid);
}

module.exports = { seed, DEMO_ACCOUNT, DEMO_EMAIL, DEMO_PASSWORD };
