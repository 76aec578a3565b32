'use strict';
// The account's profile facts and skill catalog, as vezivud_profile and
// vezivud_get_skills give them and as a claimed execution's context repeats
// them (the executor compares the two).
const SKILLS = [
  {
    id: 'builtin:varrows-work',
    name: 'Working with varrows',
    description: 'How to read and organise the varrows and entities of the workspace.',
    instructions: 'Read the workspace before changing it. Keep every entity under the varrow it belongs to.',
    archived: false,
    revision: 1,
    kind: 'builtin',
  },
  {
    id: 'builtin:codex-work',
    name: 'Working in the local workspace',
    description: 'How to run programs in the private local workspace.',
    instructions: 'Ask before running a program. Read its output before you answer.',
    archived: false,
    revision: 1,
    kind: 'builtin',
  },
];

const BUSINESS = { name: 'Sylvarin Demo', goal: 'Grow the forest', purpose: 'Show the workspace', rules: 'Be kind.' };

// Tests change the facts with PATCH /__control/executions/profile.
function business(store) { return Object.assign({}, BUSINESS, (store.profileBusiness || {})); }
function skills() { return JSON.parse(JSON.stringify(SKILLS)); }

module.exports = { SKILLS, business, skills };
