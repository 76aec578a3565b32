'use strict';
// The demo account the seed creates: its id (stable, so tests and scripts
// can name it), sign-in email and password.
const { seededUuid } = require('./ids');

const DEMO_ACCOUNT = seededUuid('demo-account');
const DEMO_EMAIL = 'owner@sylvarin.test';
const DEMO_PASSWORD = 'sylvarin-demo';

module.exports = { DEMO_ACCOUNT, DEMO_EMAIL, DEMO_PASSWORD };
