'use strict';
// Scripted faults. Each rule matches a method (optional) and a path (exact,
// without the query; or a prefix ending in "*"), applies `times` times
// (default 1; 0 means for ever) and then disappears. Actions:
//   {stall_ms: n}            hold the request n ms, then answer normally
//   {hang: true}             never answer
//   {hold: true}             run the request, then keep its reply until
//                            POST /__control/release
//   {drop: true}             run the request (its change is committed), then
//                            close the connection without a reply
//   {redirect: "location", status: 302}
//   {malformed: true}        200 with a body that is not JSON
//   {status: n, body: value|string, headers: {...}}   a scripted reply
class Faults {
  constructor() { this.rules = []; }

  replace(rules) {
    this.rules = (rules || []).map((r) => Object.assign({ times: 1 }, r, { used: 0 }));
  }

  take(method, path) {
    for (let i = 0; i < this.rules.length; i++) {
      const rule = this.rules[i];
      if (rule.method && rule.method !== method) continue;
      const match = rule.path.endsWith('*') ? path.startsWith(rule.path.slice(0, -1)) : path === rule.path;
      if (!match) continue;
      rule.used += 1;
      if (rule.times > 0 && rule.used >= rule.times) this.rules.splice(i, 1);
      return rule.action || {};
    }
    return null;
  }
}

module.exports = { Faults };
