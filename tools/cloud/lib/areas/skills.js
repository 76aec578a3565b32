'use strict';
// The skills library: core skills (kind "builtin", changed under
// /api/skill-library/ and restorable to the service's default) and the
// owner's custom skills (under /api/skills/). Every change carries the
// record's revision; a stale one is refused with 409, a sentence and the
// skill as it now stands.
const { HttpError, jsonBody } = require('../http');

const TEXTS = ['name', 'description', 'instructions', 'group'];
const LIMITS = { name: 80, description: 500, group: 80 };

const CORE = [
  {
    id: 'core-writing', kind: 'builtin', group: 'General', name: 'Writing replies',
    description: 'When a reply to a client is drafted.',
    instructions: 'Write short, friendly replies. Answer the question first.',
  },
  {
    id: 'core-meetings', kind: 'builtin', group: 'General', name: 'Meeting briefs',
    description: 'When a meeting brief is prepared.',
    instructions: 'List the attendees, the open questions and the last decisions.',
  },
  {
    id: 'core-research', kind: 'builtin', group: 'research', name: 'Zeta research',
    description: 'When a client asks for background facts.',
    instructions: 'Cite where every fact comes from.',
  },
];

const CUSTOM = [
  { id: 'custom-skill-10', kind: 'custom', group: 'General', name: 'Skill 10', description: 'The tenth.', instructions: 'Ten.' },
  { id: 'custom-skill-2', kind: 'custom', group: 'General', name: 'Skill 2', description: 'The second.', instructions: 'Two.' },
  { id: 'custom-alpha', kind: 'custom', group: 'Sales', name: 'alpha', description: 'Lower-case name.', instructions: 'Alpha.' },
  { id: 'custom-zeta', kind: 'custom', group: 'Sales', name: 'Zeta', description: 'Upper-case name.', instructions: 'Zeta.' },
  // No "kind" and no "group": a custom skill in "General".
  { id: 'custom-plain', name: 'Plain notes', description: 'A record without kind.', instructions: 'Keep notes plain.' },
];

const copy = (value) => JSON.parse(JSON.stringify(value));
const graphemes = (text) => [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text)].length;

function seedSkills() {
  const core = CORE.map((s) => Object.assign(copy(s), { revision: 1, customized: false }));
  // One core skill the owner has already changed.
  const changed = core.find((s) => s.id === 'core-meetings');
  changed.instructions = 'List the attendees and what each of them wants.';
  changed.customized = true;
  changed.revision = 2;
  return [...core, ...CUSTOM.map((s) => Object.assign(copy(s), { revision: 1 }))];
}

function skillsOf(w) {
  if (!w.skills) w.skills = seedSkills();
  return w.skills;
}

function find(w, id) { return skillsOf(w).find((s) => s.id === id) || null; }
const isCore = (skill) => skill.kind === 'builtin';

function checkTexts(body, core) {
  for (const key of TEXTS) {
    if (typeof body[key] !== 'string' || body[key].trim() === '') throw new HttpError(400, `The skill needs a ${key === 'description' ? 'when-to-use text' : key}.`);
  }
  for (const key of Object.keys(LIMITS)) {
    if (graphemes(body[key]) > LIMITS[key]) throw new HttpError(400, `The skill's ${key} is too long.`);
  }
  if (graphemes(body.instructions) > (core ? 80000 : 8000)) throw new HttpError(400, "The skill's instructions are too long.");
}

function checkRevision(skill, body) {
  // A write without a revision is taken as it is (an older client's).
  if (!('revision' in body)) return;
  if (JSON.stringify(body.revision) !== JSON.stringify(skill.revision)) {
    // The service's conflicts carry the record as it now stands, as its
    // other areas' do.
    throw new HttpError(409, 'This skill was changed elsewhere. Reload skills and try again.', { skill: copy(skill) });
  }
}

// A change that tests make between a save and its read-back: the next save
// of the skill commits, answers, and then the skill changes again.
function afterSave(ctx, skill) {
  const pending = ctx.service.skillChanges || {};
  const change = pending[skill.id];
  if (!change) return;
  delete pending[skill.id];
  Object.assign(skill, change);
  skill.revision += 1;
}

function bumped(skill) { skill.revision = (typeof skill.revision === 'number' ? skill.revision : 0) + 1; }

function differsFromDefault(skill) {
  const base = CORE.find((s) => s.id === skill.id);
  return !base || TEXTS.some((key) => base[key] !== skill[key]);
}

const routes = [
  {
    method: 'GET', path: /^\/api\/skills$/, auth: true,
    handler(ctx) {
      const full = ctx.query.get('instructions') === '1';
      const skills = skillsOf(ctx.workspace).map((s) => {
        const row = copy(s);
        if (!full) delete row.instructions;
        return row;
      });
      return { status: 200, json: { skills } };
    },
  },
  {
    method: 'POST', path: /^\/api\/skills$/, auth: true,
    handler(ctx) {
      const body = jsonBody(ctx);
      if (typeof body.id !== 'string' || body.id === '') throw new HttpError(400, 'The skill needs an id.');
      checkTexts(body, false);
      const existing = find(ctx.workspace, body.id);
      if (existing) {
        // A create retried after a lost reply gets the skill it made.
        if (!isCore(existing) && TEXTS.every((key) => existing[key] === body[key])) {
          return { status: 200, json: { skill: copy(existing) } };
        }
        throw new HttpError(409, 'A skill with this id already exists.', { skill: copy(existing) });
      }
      const skill = { id: body.id, kind: 'custom', revision: 1 };
      for (const key of TEXTS) skill[key] = body[key];
      skillsOf(ctx.workspace).push(skill);
      const reply = copy(skill);
      afterSave(ctx, skill);
      return { status: 201, json: { skill: reply } };
    },
  },
  {
    method: 'GET', path: /^\/api\/skills\/([^/]+)$/, auth: true,
    handler(ctx, match) {
      const skill = find(ctx.workspace, decodeURIComponent(match[1]));
      if (!skill) throw new HttpError(404, 'This skill no longer exists.');
      return { status: 200, json: { skill: copy(skill) } };
    },
  },
  {
    method: 'PATCH', path: /^\/api\/skills\/([^/]+)$/, auth: true,
    handler(ctx, match) {
      const skill = find(ctx.workspace, decodeURIComponent(match[1]));
      if (!skill) throw new HttpError(404, 'This skill no longer exists.');
      if (isCore(skill)) throw new HttpError(400, 'Core skills are changed in the skill library.');
      const body = jsonBody(ctx);
      if ('archived' in body && typeof body.archived !== 'boolean') throw new HttpError(400, 'Archived must be true or false.');
      checkTexts(body, false);
      checkRevision(skill, body);
      for (const key of TEXTS) skill[key] = body[key];
      if ('archived' in body) skill.archived = body.archived;
      bumped(skill);
      const reply = copy(skill);
      afterSave(ctx, skill);
      return { status: 200, json: { skill: reply } };
    },
  },
  {
    method: 'PATCH', path: /^\/api\/skill-library\/([^/]+)$/, auth: true,
    handler(ctx, match) {
      const skill = find(ctx.workspace, decodeURIComponent(match[1]));
      if (!skill || !isCore(skill)) throw new HttpError(404, 'This core skill does not exist.');
      const body = jsonBody(ctx);
      if ('archived' in body) throw new HttpError(400, 'Core skills cannot be archived.');
      checkTexts(body, true);
      checkRevision(skill, body);
      for (const key of TEXTS) skill[key] = body[key];
      skill.customized = differsFromDefault(skill);
      bumped(skill);
      const reply = copy(skill);
      afterSave(ctx, skill);
      return { status: 200, json: { skill: reply } };
    },
  },
  {
    method: 'POST', path: /^\/api\/skill-library\/([^/]+)\/reset$/, auth: true,
    handler(ctx, match) {
      const skill = find(ctx.workspace, decodeURIComponent(match[1]));
      if (!skill || !isCore(skill)) throw new HttpError(404, 'This core skill does not exist.');
      const body = jsonBody(ctx);
      if (!('revision' in body)) throw new HttpError(400, 'The restore needs the skill\'s revision.');
      checkRevision(skill, body);
      const base = CORE.find((s) => s.id === skill.id);
      if (base) for (const key of TEXTS) skill[key] = base[key];
      skill.customized = false;
      bumped(skill);
      return { status: 200, json: { skill: copy(skill) } };
    },
  },
];

// PUT /__control/skills {"email"?, "skills": [...]} replaces an account's
// skills; PATCH /__control/skills/<id> {fields} queues a change that lands
// right after the next save of that skill has been answered.
function control(ctx) {
  const body = jsonBody(ctx);
  if (ctx.method === 'PUT' && ctx.path === '/__control/skills') {
    const account = ctx.store.accounts.get(String(body.email || 'owner@sylvarin.test').toLowerCase());
    if (!account) throw new HttpError(404, 'No such account.');
    ctx.store.workspace(account.id).skills = Array.isArray(body.skills) ? copy(body.skills) : seedSkills();
    return { status: 200, json: { ok: true } };
  }
  const match = /^\/__control\/skills\/([^/]+)$/.exec(ctx.path);
  if (ctx.method === 'PATCH' && match) {
    ctx.service.skillChanges = ctx.service.skillChanges || {};
    ctx.service.skillChanges[decodeURIComponent(match[1])] = body;
    return { status: 200, json: { ok: true } };
  }
  throw new HttpError(404, 'No such control endpoint.');
}

module.exports = { routes, control, seedSkills };
