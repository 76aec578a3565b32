'use strict';
// Fixture of the stand-in's import check: a.js and b.js import each other.
const b = require('./b');

module.exports = { name: () => `a of ${b.name()}` };
