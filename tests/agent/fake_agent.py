#!/usr/bin/python3
# A scripted ACP peer for the agent client's tests. It is started through the
# real runtime launcher, so its command line and environment are the launch's;
# what it does comes from the file "scenario.json" in its working directory:
#   {"dump": true}            write what it was given to "dump.json" first
#   {"exit": 3}               exit at once with that status
#   {"start": [LINE, ...]}    lines written right after start
#   {"on": {"METHOD": [LINE, ...]}}
#                             lines written for each request of METHOD
# A LINE is written as given (a string, raw) with "$ID" replaced by the
# request's id as JSON and "$PARAMS" by its params; "$WAIT" waits for the
# next input line; "$EXIT" ends the program; a LINE that is a list of strings
# is written piece by piece, each piece after a "$WAIT".
# "$CLOSE_STDOUT" ends the standard output while the program goes on;
# "$BIG N" writes one notification carrying N characters.
# "$RECV" reads the next input line and keeps it; "$ECHO" sends it back as a
# "session/update" of the scenario's "session" id, under "update"."received".
# A rule may instead be {"seq": [[LINE, ...], ...]}: the n-th request of the
# method plays the n-th list (the last one repeats).
# Without a rule, "initialize" is answered with protocol version 1 and every
# other request with {"echo": params}. Each response to its own requests, and
# each notification it gets, comes back as a "fake/received" notification.
import json
import os
import sys


def out(text):
    sys.stdout.buffer.write(text.encode("utf-8"))
    sys.stdout.buffer.flush()


def read_line():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    return line.decode("utf-8")


state = {"last": None, "session": "", "count": {}}


def fill(line, request):
    if request is not None:
        line = line.replace("$ID", json.dumps(request.get("id")))
        line = line.replace("$PARAMS", json.dumps(request.get("params"), separators=(",", ":")))
    return line


def play(lines, request):
    for line in lines:
        if isinstance(line, list):
            for piece in line:
                read_line()
                out(fill(piece, request))
            continue
        if line == "$WAIT":
            read_line()
            continue
        if line == "$EXIT":
            sys.exit(0)
        if line == "$CLOSE_STDOUT":
            sys.stdout.flush()
            os.close(1)
            continue
        if line.startswith("$BIG "):
            # "$BIG N": one session/update notification of N characters of text.
            size = int(line.split()[1])
            out(json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {"t": "x" * size}},
                           separators=(",", ":")) + "\n")
            continue
        if line == "$RECV":
            state["last"] = json.loads(read_line())
            continue
        if line == "$ECHO":
            out(json.dumps({"jsonrpc": "2.0", "method": "session/update",
                            "params": {"sessionId": state["session"], "update": {"received": state["last"]}}}) + "\n")
            continue
        out(fill(line, request))


def main():
    with open("scenario.json", encoding="utf-8") as f:
        scenario = json.load(f)
    if "exit" in scenario:
        sys.exit(scenario["exit"])
    if scenario.get("dump"):
        home = os.environ.get("VOZA_HOME", "")
        files = {}
        for name in ("settings.json", "sylvarin-system.md"):
            path = os.path.join(home, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    files[name] = {"text": f.read().decode("utf-8"), "mode": oct(os.stat(path).st_mode & 0o777)}
        with open("/proc/self/environ", "rb") as f:
            env = dict(entry.decode("utf-8").split("=", 1) for entry in f.read().split(b"\0") if entry)
        dump = {"argv": sys.argv, "env": env, "cwd": os.getcwd(), "files": files,
                "pgid_is_parent": os.getpgid(0) == os.getppid()}
        with open("dump.json", "w", encoding="utf-8") as f:
            json.dump(dump, f)
    state["session"] = scenario.get("session", "")
    play(scenario.get("start", []), None)
    rules = scenario.get("on", {})
    while True:
        line = read_line()
        try:
            message = json.loads(line)
        except ValueError:
            continue
        method = message.get("method")
        if method is None or "id" not in message:
            if method in rules:
                play(rules[method], message)
            else:
                out(json.dumps({"jsonrpc": "2.0", "method": "fake/received", "params": message}) + "\n")
            continue
        if method in rules:
            rule = rules[method]
            if isinstance(rule, dict):
                n = state["count"].get(method, 0)
                state["count"][method] = n + 1
                rule = rule["seq"][min(n, len(rule["seq"]) - 1)]
            play(rule, message)
        elif method == "initialize":
            out(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {"protocolVersion": 1}}) + "\n")
        else:
            out(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {"echo": message.get("params")}}) + "\n")


main()
