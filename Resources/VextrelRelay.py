# The Vextrel relay: runs with python3 on the model host, speaks frames on its
# standard streams and forwards each request to the OpenAI-compatible service
# of the model host at VEXTREL_MODEL_URL (default http://127.0.0.1:8000/v1).
#
# Request frame (in):  u32 big-endian N, N bytes of JSON {"v":1,"method",
#                      "path","size"}, then "size" bytes of body.
# Reply frames (out):  u8 type, u32 big-endian L (at most 65536), L bytes:
#                      1 header {"v":1,"status","content_type"}, 2 body, 3 end.
# Without --persistent it exits after one reply. Only frames go to standard
# output; standard error is free.
#
# Python 3 standard library only. The text holds no apostrophe, since it
# travels inside two rounds of shell quoting.

import http.client
import json
import os
import struct
import sys
import urllib.parse

PAYLOAD_LIMIT = 65536
HEADER_LIMIT = 1024 * 1024
BODY_LIMIT = 3 * 1024 * 1024
ROUTES = {("GET", "/v1/models"): "models", ("POST", "/v1/chat/completions"): "chat/completions"}
TIMEOUT_SECONDS = 900


class Stop(Exception):
    pass


def read_exact(count):
    data = bytearray()
    while len(data) < count:
        chunk = os.read(0, count - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def write_all(data):
    view = memoryview(data)
    while view:
        written = os.write(1, view)
        view = view[written:]


def frame(kind, payload=b""):
    write_all(struct.pack(">BI", kind, len(payload)) + payload)


def valid_content_type(value):
    if not isinstance(value, str):
        return False
    data = value.encode("utf-8")
    return 1 <= len(data) <= 128 and all(0x20 <= byte <= 0x7F for byte in data)


def read_request():
    head = read_exact(4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    if length > HEADER_LIMIT:
        raise Stop("request header too long")
    raw = read_exact(length)
    if raw is None:
        raise Stop("request header cut short")
    header = json.loads(raw.decode("utf-8"))
    if not isinstance(header, dict) or header.get("v") != 1:
        raise Stop("unknown request header")
    method, path, size = header.get("method"), header.get("path"), header.get("size")
    if not isinstance(size, int) or isinstance(size, bool) or not 0 <= size <= BODY_LIMIT:
        raise Stop("bad request size")
    body = read_exact(size) if size else b""
    if body is None:
        raise Stop("request body cut short")
    return method, path, body


def service_url(suffix):
    base = urllib.parse.urlsplit(os.environ.get("VEXTREL_MODEL_URL", "http://127.0.0.1:8000/v1"))
    path = base.path if base.path.endswith("/") else base.path + "/"
    return base, path + suffix


def open_service(base):
    port = base.port
    if base.scheme == "https":
        return http.client.HTTPSConnection(base.hostname, port or 443, timeout=TIMEOUT_SECONDS)
    if base.scheme == "http":
        return http.client.HTTPConnection(base.hostname, port or 80, timeout=TIMEOUT_SECONDS)
    raise OSError("unsupported service scheme")


def answer_unavailable(message):
    body = json.dumps({"error": {"message": message, "type": "relay_error"}}).encode("utf-8")
    frame(1, json.dumps({"v": 1, "status": 502, "content_type": "application/json"}).encode("utf-8"))
    frame(2, body)
    frame(3)


def serve(method, path, body):
    suffix = ROUTES.get((method, path))
    if suffix is None:
        answer_unavailable("The relay does not serve this request.")
        return
    connection = None
    try:
        base, target = service_url(suffix)
        connection = open_service(base)
        headers = {"Accept": "*/*"}
        if method == "POST":
            headers["Content-Type"] = "application/json"
        connection.request(method, target, body=body if method == "POST" else None, headers=headers)
        response = connection.getresponse()
    except (OSError, http.client.HTTPException, ValueError):
        if connection is not None:
            connection.close()
        answer_unavailable("The model service is unreachable.")
        return
    try:
        status = response.status if 200 <= response.status <= 599 else 502
        content_type = response.getheader("Content-Type")
        if not valid_content_type(content_type):
            content_type = "application/octet-stream"
        frame(1, json.dumps({"v": 1, "status": status, "content_type": content_type}).encode("utf-8"))
        while True:
            try:
                chunk = response.read1(PAYLOAD_LIMIT)
            except (OSError, http.client.HTTPException) as error:
                # The reply is already under way: no end frame, so the client
                # never takes a cut reply for a whole one.
                raise Stop("the model service broke off its reply") from error
            if not chunk:
                break
            frame(2, chunk)
        frame(3)
    finally:
        connection.close()


def main():
    persistent = "--persistent" in sys.argv[1:]
    while True:
        request = read_request()
        if request is None:
            return 0
        serve(*request)
        if not persistent:
            return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Stop, ValueError, BrokenPipeError) as error:
        print("relay stopped: %s" % error, file=sys.stderr)
        sys.exit(1)
