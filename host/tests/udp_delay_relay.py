#!/usr/bin/env python3
"""A UDP relay that holds each datagram for a while each way, as a link with
that one-way delay would: what a client sends to the relay's port reaches
TARGET that much later, from a socket of the relay's own on LOCAL (one per
client address), and TARGET's answers reach the client that much later.

usage: udp_delay_relay.py LOCAL TARGET_PORT DELAY_MS

LOCAL is the address the relay listens and sends from (127.0.0.1), TARGET
the same address at TARGET_PORT. Prints "relay PORT" once it listens, then
runs until killed.
"""

import asyncio
import socket
import sys


class Upstream(asyncio.DatagramProtocol):
    """The relay's socket towards the target for one client address."""

    def __init__(self, relay, client):
        self.relay = relay
        self.client = client
        self.transport = None
        self.ready = False
        self.waiting = []  # what the client sent before the socket was open

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, _address):
        self.relay.later(self.relay.downstream.sendto, data, self.client)


class Relay(asyncio.DatagramProtocol):
    def __init__(self, local, target, delay):
        self.local = local
        self.target = target
        self.delay = delay
        self.loop = asyncio.get_running_loop()
        self.downstream = None
        self.upstreams = {}

    def connection_made(self, transport):
        self.downstream = transport

    def later(self, send, data, address):
        self.loop.call_later(self.delay, send, data, address)

    def datagram_received(self, data, client):
        upstream = self.upstreams.get(client)
        if upstream is None:
            upstream = Upstream(self, client)
            self.upstreams[client] = upstream
            self.loop.create_task(self.open(upstream))
        if not upstream.ready:
            upstream.waiting.append(data)
            return
        self.later(upstream.transport.sendto, data, self.target)

    async def open(self, upstream):
        await self.loop.create_datagram_endpoint(lambda: upstream, local_addr=(self.local, 0))
        for data in upstream.waiting:
            self.later(upstream.transport.sendto, data, self.target)
        upstream.waiting.clear()
        upstream.ready = True


async def main():
    local, target_port, delay_ms = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(
        lambda: Relay(local, (local, target_port), delay_ms / 1000.0), local_addr=(local, 0), family=socket.AF_INET
    )
    print("relay", transport.get_extra_info("sockname")[1], flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
