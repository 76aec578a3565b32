'use strict';
// The way back to a.js is a require inside a function, which still counts.
// require('./commented-out') is a comment and names nothing.
function name() { return 'b'; }
function back() { return require('./a').name(); }

module.exports = { name, back };
