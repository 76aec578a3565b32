// A small client on the official ACP SDK that drives our agent program:
//   node sdk-client.mjs VOZA BASE_URL KEY MODEL WORKSPACE
// It starts the program as the application would (its ACP options, the key
// in OPENAI_API_KEY), gives it the MCP server of mcp-server.mjs, waits until
// the program reports the server's tools, sends one prompt and answers the
// permission request with "allow". It prints one JSON line: the stop reason,
// the permission requests, the streamed text and the resources status.
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [voza, baseUrl, key, model, workspace] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const child = spawn(voza, ["--acp", "--bare", "--no-telemetry", "--approval-mode", "default", "--auth-type", "openai",
  "--model", model, "--openai-base-url", baseUrl], {
  cwd: workspace,
  env: { PATH: "/usr/bin:/bin", OPENAI_API_KEY: key, HOME: process.env.HOME || "/" },
  stdio: ["pipe", "pipe", "inherit"],
});

const permissions = [];
let text = "";
const app = acp
  .client({ name: "sylvarin-check-client" })
  .onRequest(acp.methods.client.session.requestPermission, ({ params }) => {
    permissions.push(params);
    return { outcome: { outcome: "selected", optionId: "allow" } };
  })
  .onNotification(acp.methods.client.session.update, ({ params }) => {
    if (params.update.sessionUpdate === "agent_message_chunk" && params.update.content.type === "text") {
      text += params.update.content.text;
    }
  });

const result = await app.connectWith(acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)), async (agent) => {
  const init = await agent.request(acp.methods.agent.initialize, {
    protocolVersion: acp.PROTOCOL_VERSION,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
  });
  const session = await agent.request(acp.methods.agent.session.new, {
    cwd: workspace,
    mcpServers: [{ name: "vezivud", command: process.execPath, args: [join(here, "mcp-server.mjs")], env: [] }],
  });
  let status;
  for (let i = 0; i < 600; i++) {
    status = await agent.request("voza/status/session/resources", { sessionId: session.sessionId });
    if (status.mcp.servers[0].discoveryState === "completed") break;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  const answer = await agent.request(acp.methods.agent.session.prompt, {
    sessionId: session.sessionId,
    prompt: [{ type: "text", text: "How many entities has North?" }],
  });
  return { protocolVersion: init.protocolVersion, session, status, stopReason: answer.stopReason };
});
child.stdin.end();
process.stdout.write(JSON.stringify({ ...result, permissions, text }) + "\n");
