'use strict';
// The service's data, in memory: accounts, sessions and one workspace per
// account. Passwords are kept as salted scrypt hashes even here.
const crypto = require('crypto');
const { randomUuid, token } = require('./ids');

function hashPassword(password, salt) {
  return crypto.scryptSync(password, salt, 32).toString('hex');
}

function emptyWorkspace(rootName) {
  return {
    rootName,
    rootLogo: null,
    vezivud: [],
    clients: [],
    groups: [],
    connections: [],
    tasks: [],
  };
}

class Store {
  constructor() {
    this.accounts = new Map(); // email -> account
    this.sessions = new Map(); // token -> {accountId, csrf}
    this.workspaces = new Map(); // account id -> workspace
  }

  addAccount(email, password, id, workspace) {
    const salt = crypto.randomBytes(16).toString('hex');
    const account = { id: id || randomUuid(), email, salt, hash: hashPassword(password, salt) };
    this.accounts.set(email.toLowerCase(), account);
    this.workspaces.set(account.id, workspace || emptyWorkspace('Sylvarin'));
    return account;
  }

  verify(email, password) {
    const account = this.accounts.get(String(email || '').toLowerCase());
    if (!account) return null;
    const given = Buffer.from(hashPassword(String(password || ''), account.salt), 'hex');
    return crypto.timingSafeEqual(given, Buffer.from(account.hash, 'hex')) ? account : null;
  }

  openSession(accountId) {
    const session = { token: token(), accountId, csrf: token() };
    this.sessions.set(session.token, session);
    return session;
  }

  session(tokenText) { return tokenText ? this.sessions.get(tokenText) || null : null; }
  closeSession(tokenText) { this.sessions.delete(tokenText); }
  expireAllSessions() { this.sessions.clear(); }
  workspace(accountId) { return this.workspaces.get(accountId); }
}

module.exports = { Store, emptyWorkspace };
