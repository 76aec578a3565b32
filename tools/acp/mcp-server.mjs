// A stdio MCP server on the official MCP SDK, for our agent program's check:
// one tool, "lookup", answering two text items.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const server = new McpServer({ name: "sylvarin-check-tools", version: "0.1.0" });
server.registerTool(
  "lookup",
  { description: "Looks a varrow up.", inputSchema: { varrow: z.string() } },
  async ({ varrow }) => ({
    content: [
      { type: "text", text: `Varrow ${varrow} has 3 entities.` },
      { type: "text", text: "Looked up." },
    ],
  }),
);
await server.connect(new StdioServerTransport());
