// A small agent on the official ACP SDK, shaped like the SDK's own example
// agent: each prompt streams a message, reports a tool call, asks for
// permission to run it, and finishes it; session/cancel ends the turn
// "cancelled". What it was sent is written to "sdk-agent-seen.json" in its
// working directory, so a test can check that the SDK took our requests.
import { writeFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const seen = { initialize: null, sessions: [], prompts: [], permissions: [] };
const record = () => writeFileSync("sdk-agent-seen.json", JSON.stringify(seen));
const cancelled = new Map();

const app = acp
  .agent({ name: "sylvarin-check-agent" })
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    seen.initialize = params;
    record();
    return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: { loadSession: false }, authMethods: [] };
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    const sessionId = randomUUID();
    seen.sessions.push(params);
    record();
    return { sessionId };
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    const wake = cancelled.get(params.sessionId);
    if (wake) wake();
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    seen.prompts.push(params);
    record();
    const sessionId = params.sessionId;
    let stop = false;
    const stopped = new Promise((resolve) => cancelled.set(sessionId, () => { stop = true; resolve("cancelled"); }));
    const update = (body) => client.notify(acp.methods.client.session.update, { sessionId, update: body });
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "I'll look at the project." } });
    const text = params.prompt.map((block) => block.text || "").join("");
    if (text.includes("wait")) {
      // Holds the turn until the client cancels it.
      return { stopReason: await stopped };
    }
    await update({ sessionUpdate: "tool_call", toolCallId: "call_1", title: "Reading the project", kind: "read", status: "pending",
      rawInput: { path: "README.md" } });
    const answer = await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "call_1", title: "Read README.md", kind: "read", status: "pending", rawInput: { path: "README.md" } },
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ],
    });
    seen.permissions.push(answer);
    record();
    if (stop) return { stopReason: "cancelled" };
    const allowed = answer.outcome.outcome === "selected" && answer.outcome.optionId === "allow";
    await update({ sessionUpdate: "tool_call_update", toolCallId: "call_1", status: allowed ? "completed" : "failed" });
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: allowed ? "Read it." : "Not allowed." } });
    return { stopReason: "end_turn" };
  });

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
