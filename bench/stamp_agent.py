#!/usr/bin/python3
# A peer for agent_client_bench. As an ACP agent (default) it answers
# initialize, then, for a "go" request, writes COUNT session/update
# notifications 1 ms apart, each stamped with the monotonic clock when it was
# written, and answers the request. With "bare" as its last argument it
# writes the same stamped lines to standard output at once, for a plain pipe
# reader to compare against.
import json
import sys
import time

COUNT = 400


def updates(out):
    for i in range(COUNT):
        line = {"jsonrpc": "2.0", "method": "session/update",
                "params": {"sessionId": "s", "update": {"sessionUpdate": "agent_message_chunk", "i": i,
                                                          "sent_ns": str(time.monotonic_ns())}}}
        out.write((json.dumps(line) + "\n").encode())
        out.flush()
        time.sleep(0.001)


out = sys.stdout.buffer
if sys.argv[-1] == "bare":
    updates(out)
    sys.exit(0)
for raw in sys.stdin.buffer:
    message = json.loads(raw)
    if message.get("method") == "initialize":
        out.write((json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {"protocolVersion": 1}}) + "\n").encode())
        out.flush()
    elif message.get("method") == "go":
        updates(out)
        out.write((json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {}}) + "\n").encode())
        out.flush()
