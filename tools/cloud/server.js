#!/usr/bin/env node
'use strict';
// The stand-in cloud service: HTTPS on loopback only.
//   node server.js --cert DIR [--port 8443] [--seed demo|bench:<entities>:<tasks>] [--log FILE]
//                  [--exit-with-stdin] [--chat-file-token-prefix XXXXX]
// Prints "listening https://127.0.0.1:<port>" once it accepts connections.
const fs = require('fs');
const https = require('https');
const path = require('path');
const { Service } = require('./lib/app');

function parseArgs(argv) {
  const out = { port: 8443, cert: null, seed: 'demo', log: null, exitWithStdin: false, chatFileTokenPrefix: null };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i];
    const value = argv[i + 1];
    if (key === '--exit-with-stdin') { out.exitWithStdin = true; continue; }
    if (key === '--port') out.port = Number(value);
    else if (key === '--cert') out.cert = value;
    else if (key === '--seed') out.seed = value;
    else if (key === '--log') out.log = value;
    else if (key === '--chat-file-token-prefix') out.chatFileTokenPrefix = value;
    else { console.error(`unknown argument ${key}`); process.exit(2); }
    i++;
  }
  if (!out.cert) { console.error('--cert DIR is required (see make-certs.sh)'); process.exit(2); }
  return out;
}

const args = parseArgs(process.argv.slice(2));
// Upload tokens begin with the five characters the client was built to expect.
if (args.chatFileTokenPrefix !== null) require('./lib/areas/chatfiles').setTokenPrefix(args.chatFileTokenPrefix);
const service = new Service({ seed: args.seed, log: args.log });
const server = https.createServer({
  key: fs.readFileSync(path.join(args.cert, 'server-key.pem')),
  cert: fs.readFileSync(path.join(args.cert, 'server.pem')),
}, (req, res) => { service.handle(req, res).catch((e) => { console.error(e); res.destroy(); }); });
server.keepAliveTimeout = 5000;
server.listen(args.port, '127.0.0.1', () => {
  process.stdout.write(`listening https://127.0.0.1:${server.address().port}\n`);
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => server.close(() => process.exit(0)));
// Tests hold a pipe on standard input; when they go away, so does the service.
if (args.exitWithStdin) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
