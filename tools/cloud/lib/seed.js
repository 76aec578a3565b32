'use strict';
// Demo data: a business root, a few varrows, a few dozen entities with stages,
// groups, connections and tasks. Deterministic, so ids stay stable.
const { seededUuid } = require('./ids');
const { emptyWorkspace } = require('./store');

const DEMO_ACCOUNT = seededUuid('demo-account');
const DEMO_EMAIL = 'owner@sylvarin.test';
const DEMO_PASSWORD = 'sylvarin-demo';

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

function day(offset) {
  const d = new Date(Date.UTC(2026, 0, 1) + offset * 86400000);
  return d.toISOString().slice(0, 10);
}

function build(prefix, entityCount, taskCount, rootName) {
  const w = emptyWorkspace(rootName);
  w.rootLogo = { version: '1', width: 400, height: 100 };
  const varrowNames = ['Retail', 'Wholesale', 'Partners', 'Online'];
  varrowNames.forEach((name, i) => {
    const varrow = {
      id: seededUuid(`${prefix}-varrow-${i}`),
      name,
      parent_id: i === 3 ? seededUuid(`${prefix}-varrow-0`) : null,
      revision: 1,
    };
    if (i % 2 === 0) varrow.logo = { version: '1', width: 120, height: 48 };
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
  }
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
    const b = w.clients[(c * 3 + 5) % entityCount];
    if (a.id === b.id) continue;
    w.connections.push({ id: seededUuid(`${prefix}-connection-${c}`), source_id: a.id, target_id: b.id, kind: 'related' });
  }
  for (let t = 0; t < taskCount; t++) {
    const status = ['next', 'next', 'snoozed', 'done'][t % 4];
    const task = {
      id: seededUuid(`${prefix}-task-${t}`),
      title: `Follow up ${t + 1}`,
      client_id: w.clients[t % entityCount].id,
      status,
      priority: PRIORITIES[t % 3],
      created_at: 1767225600 + t * 37,
      revision: 1,
    };
    if (t % 5 !== 0) task.due_on = day((t * 11) % 90);
    if (status === 'snoozed') task.snoozed_until = day(30 + (t % 20));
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
  if (!(choice && choice.startsWith('bench:'))) require('./areas/chat').seed(store, DEMO_ACCOUNT, seededUuid);
}

module.exports = { seed, DEMO_ACCOUNT, DEMO_EMAIL, DEMO_PASSWORD };
