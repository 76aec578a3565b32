#!/usr/bin/python3
# A stdio MCP server for the request road benchmark's baseline: the one reply
# tool, which accepts every reply.
import json
import sys

TOOL = {"name": "sylvarin_reply", "description": "Save the reply to the owner.",
        "inputSchema": {"type": "object", "properties": {"result": {"type": "string"}}, "required": ["result"]}}

for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message.get("method")
    if method == "initialize":
        result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "reply", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [TOOL]}
    elif method == "tools/call":
        result = {"content": [{"type": "text", "text": "{\"saved\":true}"}]}
    else:
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "no"}}) + "\n")
        sys.stdout.flush()
        continue
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    sys.stdout.flush()
