#!/usr/bin/env python3
# A stand-in for the document helper (sylvarin-pdf) that speaks its frames
# on its standard input and output (one Unix stream socket) but answers as
# a test asks:
#   fake_pdf_helper.py MODE RECORD --parent PID
# It answers the open with one accepted page of 612 by 792 points (with a
# memory file passed along in mode "outline-with-file"), then each render
# as MODE says: "slow-page" never answers; "page" passes the page's pixels
# (opaque 0xff336699) in a sealed memory file, as the real helper does;
# "failed" says it could not draw the page; the other modes break one rule
# of that. RECORD is a file it writes its process
# id to once it has read a render request.
import array
import ctypes
import fcntl
import os
import signal
import socket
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


SEALS = fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE | fcntl.F_SEAL_SEAL
OUTPUT = socket.socket(fileno=1)


def send(data, files):
    rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", files))] if files else []
    sent = OUTPUT.sendmsg([data], rights)
    write_all(data[sent:])


def memory_file(length, seals=SEALS, flags=0, pixel=0xff336699):
    made = os.memfd_create("fake-page", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING | flags)
    os.ftruncate(made, length)
    if not flags:
        os.pwrite(made, struct.pack("<I", pixel) * (length // 4), 0)
    if seals:
        fcntl.fcntl(made, fcntl.F_ADD_SEALS, seals)
    return made


def answer_render(mode, width, height):
    length = width * height * 4
    page = frame(KIND_PAGE, struct.pack("<II", width, height))
    if mode == "page":
        send(page, [memory_file(length)])
    elif mode == "page-unsealed":
        send(page, [memory_file(length, seals=0)])
    elif mode == "page-open-to-writing":
        send(page, [memory_file(length, seals=fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW)])
    elif mode == "page-too-short":
        send(page, [memory_file(length - 4)])
    elif mode == "page-too-long":
        send(page, [memory_file(length + 4096)])
    elif mode == "page-of-another-size":
        send(frame(KIND_PAGE, struct.pack("<II", width + 1, height)), [memory_file((width + 1) * height * 4)])
    elif mode == "page-in-huge-pages":
        # Sealed as asked, but of huge pages, which may have none behind them.
        send(page, [memory_file(length, flags=os.MFD_HUGETLB)])
    elif mode == "page-in-a-pipe":
        reading, _ = os.pipe()
        send(page, [reading])
    elif mode == "page-with-two-files":
        send(page, [memory_file(length), memory_file(length)])
    elif mode == "page-with-many-files":
        send(page, [memory_file(length) for _ in range(12)])
    elif mode == "page-without-file":
        write_all(page)
    elif mode == "failed":
        write_all(frame(KIND_FAILED, b""))
    elif mode == "failed-with-file":
        send(frame(KIND_FAILED, b""), [memory_file(length)])
    else:
        sys.exit(2)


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
    outline = frame(KIND_OUTLINE, bytes([1, 1, 0, 0]) + struct.pack("<Iff", 1, 612.0, 792.0))
    send(outline, [memory_file(4)] if mode == "outline-with-file" else [])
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
        _, width, height = struct.unpack("<III", payload)
        answer_render(mode, width, height)


main()
