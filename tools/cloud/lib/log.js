'use strict';
// The request log: one JSON object per line (method, path, headers, body),
// in a file when one is given and in memory for the control endpoint.
const fs = require('fs');

class RequestLog {
  constructor(file) {
    this.file = file;
    this.entries = [];
    this.limit = 20000;
  }

  record(req, body) {
    // Uploaded files (the agent's and the composer's) are logged by size only.
    const type = req.headers['content-type'] || '';
    const binary = type.startsWith('application/octet-stream') || type.startsWith('multipart/form-data');
    const entry = {
      time: new Date().toISOString(),
      method: req.method,
      path: req.url,
      headers: req.headers,
      body: body.length ? (binary ? `<${body.length} bytes>` : body.toString('utf8')) : '',
    };
    this.entries.push(entry);
    if (this.entries.length > this.limit) this.entries.splice(0, this.entries.length - this.limit);
    if (this.file) fs.appendFileSync(this.file, JSON.stringify(entry) + '\n', { mode: 0o600 });
  }

  clear() { this.entries = []; }
}

module.exports = { RequestLog };
