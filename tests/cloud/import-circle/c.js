'use strict';
// Imports into the circle without being part of it, and names a file that is not there.
const a = require('./a');
const gone = () => require('./gone');

module.exports = { a, gone };
