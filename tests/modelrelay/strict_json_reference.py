#!/usr/bin/env python3
"""Reference verdicts for the strict JSON readers, from Python's json module.

Reads lines "<grammar> <base64>" on standard input (grammar "object" or
"document") and prints "1" or "0" per line.
"""
import base64
import json
import sys

MAX_INT = 2**53 - 1


class Refused(Exception):
    pass


def no_duplicates(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise Refused()
        seen.add(key)
    return dict(pairs)


def refuse(_):
    raise Refused()


def integer(text):
    value = int(text)
    if abs(value) > MAX_INT:
        raise Refused()
    return value


def walk(value, depth, limits, count):
    count[0] += 1
    if depth > limits["depth"] or (limits["values"] and count[0] > limits["values"]):
        raise Refused()
    if isinstance(value, str):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in value):
            raise Refused()
    elif isinstance(value, list):
        for item in value:
            walk(item, depth + 1, limits, count)
    elif isinstance(value, dict):
        for key, item in value.items():
            if any(0xD800 <= ord(c) <= 0xDFFF for c in key):
                raise Refused()
            walk(item, depth + 1, limits, count)


def verdict(grammar, data):
    try:
        text = data.decode("utf-8")
        if grammar == "object":
            if len(data) > 16 * 1024 * 1024 or not text.lstrip(" \t\r\n").startswith("{"):
                return False
            value = json.loads(text, object_pairs_hook=no_duplicates, parse_float=refuse,
                               parse_int=integer, parse_constant=refuse)
            walk(value, 0, {"depth": 64, "values": 100000}, [0])
        else:
            value = json.loads(text, object_pairs_hook=no_duplicates, parse_constant=refuse)
            walk(value, 0, {"depth": 1024, "values": 0}, [0])
        return True
    except (Refused, ValueError, RecursionError):
        return False


for line in sys.stdin:
    parts = line.split()
    grammar, encoded = parts[0], (parts[1] if len(parts) > 1 else "")
    print("1" if verdict(grammar, base64.b64decode(encoded)) else "0")
