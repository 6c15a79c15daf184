"""What a program in a pane reads back from its terminal, for the outside tests.

A test's program copies this file beside itself and calls start() once; then
take(pattern) waits up to the given seconds for the terminal's answer and
returns its first group, or "none" when it never came.
"""
import base64
import os
import re
import select
import time
import tty

_pending = b""
_wait = 0.0


def b64(data):
    """Text or bytes as base64 text, as OSC strings carry it."""
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def start(wait):
    global _wait
    _wait = wait
    tty.setraw(0)


def take(pattern):
    global _pending
    until = time.monotonic() + _wait
    while True:
        found = re.search(pattern, _pending)
        if found:
            _pending = _pending[found.end():]
            return found.group(1).decode()
        left = until - time.monotonic()
        if left <= 0 or not select.select([0], [], [], left)[0]:
            return "none"
        _pending += os.read(0, 4096)
