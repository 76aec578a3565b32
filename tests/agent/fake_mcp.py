#!/usr/bin/python3
# A stdio MCP server for the agent program's tests: two pages of tools;
# "echo" answers its arguments as two text items around an image item (or,
# for the text "hang", never answers); "fail" answers an error result.
import json
import sys

TOOLS = [
    [{"name": "echo", "description": "Echo.", "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}],
    [{"name": "fail", "description": "Fails.", "inputSchema": {"type": "object"}}],
]

for line in sys.stdin:
    message = json.loads(line)
    method = message.get("method")
    if "id" not in message:
        continue
    if method == "initialize":
        result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "fake", "version": "1"}}
    elif method == "tools/list":
        page = int(message.get("params", {}).get("cursor", "0"))
        result = {"tools": TOOLS[page]}
        if page + 1 < len(TOOLS):
            result["nextCursor"] = str(page + 1)
    elif method == "tools/call":
        name = message["params"]["name"]
        args = message["params"].get("arguments", {})
        if name == "echo" and args.get("text") == "hang":
            continue
        if name == "echo":
            result = {"content": [{"type": "text", "text": "echo: " + args.get("text", "")},
                                  {"type": "image", "data": "AAAA", "mimeType": "image/png"},
                                  {"type": "text", "text": "second item"}]}
        else:
            result = {"content": [{"type": "text", "text": "it failed"}], "isError": True}
    else:
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "no"}}) + "\n")
        sys.stdout.flush()
        continue
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    sys.stdout.flush()
