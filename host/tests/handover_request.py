#!/usr/bin/env python3
"""Sends a handover request to a host socket the way a test wants it sent,
and prints what the host answered as hex ("" when it closed without a word).

usage: handover_request.py SOCKET LISTENER CASE

CASE is one of
  version-29     a well-formed request from a successor that reads only 29
  zero-identity  version 30 with an identity of all zeros
  stranger       version 30 from this program, which is no host executable
  fd-on-prefix   the listening socket rides with the prefix, not the length
  silence        the prefix, then nothing
LISTENER is a path where a listening unix socket is made to pass along.
"""

import array
import os
import socket
import struct
import sys

PREFIX = bytes([0xF8]) + b"TVKHANDOVER" + bytes([0, 0, 0, 1])


def request(version, low, high):
    # The kind byte is the request's kind (0) plus one; protocol 1.
    body = bytes([1]) + struct.pack("<HHQQ", 1, version, low, high)
    return struct.pack("<I", len(body)) + body


def send_with_fd(sock, data, fd):
    rights = array.array("i", [fd]).tobytes()
    sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, rights)])


def send(sock, case, identity, fd):
    if case == "version-29":
        sock.sendall(PREFIX)
        send_with_fd(sock, request(29, *identity), fd)
    elif case == "zero-identity":
        sock.sendall(PREFIX)
        send_with_fd(sock, request(30, 0, 0), fd)
    elif case == "stranger":
        sock.sendall(PREFIX)
        send_with_fd(sock, request(30, *identity), fd)
    elif case == "fd-on-prefix":
        send_with_fd(sock, PREFIX, fd)
        sock.sendall(request(30, *identity))
    elif case == "silence":
        sock.sendall(PREFIX)
    else:
        sys.exit("no case " + case)


def main():
    path, listener_path, case = sys.argv[1], sys.argv[2], sys.argv[3]
    if os.path.exists(listener_path):
        os.unlink(listener_path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(listener_path)
    listener.listen(1)

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    identity = (0x1122334455667788, 0x99AABBCCDDEEFF00)
    try:
        send(sock, case, identity, listener.fileno())
    except (BrokenPipeError, ConnectionResetError):
        # The host may refuse on what it has read so far and close while the
        # rest is still being sent: what it answered before it closed is
        # still there to read, and that is what is judged.
        pass

    # The host answers at once, or after its 5000 ms intake deadline.
    sock.settimeout(15)
    answer = b""
    try:
        while len(answer) < 64:
            chunk = sock.recv(64)
            if not chunk:
                break
            answer += chunk
    except socket.timeout:
        print("timeout", end=" ")
    except ConnectionResetError:
        # The host closed with the rest of the request unread.
        pass
    print(answer.hex())
    listener.close()
    os.unlink(listener_path)


if __name__ == "__main__":
    main()
