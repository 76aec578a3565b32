#!/usr/bin/env python3
# A stand-in for the document helper (sylvarin-pdf) that speaks its frames
# on standard input and output but answers as a test asks:
#   fake_pdf_helper.py MODE RECORD --parent PID
# It answers the open with one accepted page of 612 by 792 points, then
# each render as MODE says. RECORD is a file it writes its process id to
# once it has read a render request.
import ctypes
import os
import signal
import struct
import sys
import time

KIND_OPEN, KIND_RENDER = 1, 2
KIND_OUTLINE, KIND_PAGE, KIND_FAILED = 0x81, 0x82, 0x83


def read_exactly(count):
    data = b""
    while len(data) < count:
        chunk = os.read(0, count - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def read_request():
    head = read_exactly(8)
    return head[0], read_exactly(struct.unpack("<I", head[4:8])[0])


def write_all(data):
    while data:
        data = data[os.write(1, data):]


def frame(kind, payload):
    return bytes([kind, 0, 0, 0]) + struct.pack("<I", len(payload)) + payload


def main():
    mode, record = sys.argv[1], sys.argv[2]
    # Gone with the program under test, as the real helper is, even when a
    # failing case leaves it waiting.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() != int(sys.argv[4]):
        sys.exit(0)
    kind, _ = read_request()
    if kind != KIND_OPEN:
        sys.exit(2)
    write_all(frame(KIND_OUTLINE, bytes([1, 1, 0, 0]) + struct.pack("<Iff", 1, 612.0, 792.0)))
    while True:
        kind, payload = read_request()
        if kind != KIND_RENDER:
            sys.exit(2)
        with open(record, "w") as out:
            out.write(str(os.getpid()))
        if mode == "slow-page":
            # A page that takes as long as it likes.
            while True:
                time.sleep(60)
        sys.exit(2)


main()
