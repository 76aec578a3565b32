'use strict';
// Scripted faults. Each rule matches a method (optional) and a path (exact,
// without the query; or a prefix ending in "*"), lets the first `skip`
// matching requests pass (default 0; e.g. a list's first pages), applies
// `times` times (default 1; 0 means for ever) and then disappears. On /mcp a rule may also
// name the JSON-RPC method (`rpc_method`) and, for tools/call, the tool
// (`tool_name`). Actions:
//   {stall_ms: n}            hold the request n ms, then answer normally
//   {hang: true}             never answer
//   {hold: true}             run the request, then keep its reply until
//                            POST /__control/release
//   {drop: true}             run the request (its change is committed), then
//                            close the connection without a reply
//   {redirect: "location", status: 302}
//   {malformed: true}        200 with a body that is not JSON
//   {status: n, body: value|string, headers: {...}}   a scripted reply
//   on /mcp, a JSON-RPC reply that echoes the request's id:
//   {rpc_result: value, rpc_error: value, rpc_id: another id, pad_to: bytes,
//    headers: {...}}   (any of them; pad_to pads the result object so the
//                       body has exactly that many bytes)
class Faults {
  constructor() { this.rules = []; }

  replace(rules) {
    this.rules = (rules || []).map((r) => Object.assign({ times: 1, skip: 0 }, r, { used: 0, passed: 0 }));
  }

  take(method, path, facts) {
    const known = facts || {};
    for (let i = 0; i < this.rules.length; i++) {
      const rule = this.rules[i];
      if (rule.method && rule.method !== method) continue;
      if (rule.rpc_method && rule.rpc_method !== known.rpc_method) continue;
      if (rule.tool_name && rule.tool_name !== known.tool_name) continue;
      const match = rule.path.endsWith('*') ? path.startsWith(rule.path.slice(0, -1)) : path === rule.path;
      if (!match) continue;
      if (rule.passed < rule.skip) {
        rule.passed += 1;
        continue;
      }
      rule.used += 1;
      if (rule.times > 0 && rule.used >= rule.times) this.rules.splice(i, 1);
      return rule.action || {};
    }
    return null;
  }
}

module.exports = { Faults };
