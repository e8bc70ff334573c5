#!/usr/bin/env python3
"""Holds COUNT metrics WebSocket sessions on the gateway at once for SECONDS, each on
/v1/teams/{team}/metricsStream with its token handed over, answering the gateway's pings
like a browser would. Measures the gateway's resident memory before the sessions open and
while all are open (cost per session), its CPU time over the held window (as a share of one
processor), and that every session kept receiving its items.

Prints one line: count, open, items_min, items_mean, starved, ended_early, before_kb,
held_kb, kb_per_session, cpu_percent.

With --silent ROUNDS it instead opens COUNT sessions per round that hand over their token
and then never answer a ping nor send anything, waits until the gateway has dropped them
all for the missing heartbeat, and prints the gateway's resident memory before and after
each round: count, rounds, dropped (per round), rss_kb (before, then after each round).
"""
import argparse
import asyncio
import os
import struct
import time

from procstat import cpu_seconds, rss_kb


def frame(opcode, payload=b""):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    else:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Session:
    def __init__(self):
        self.items = 0
        self.open = False
        self.ended_early = False


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    return b0 & 0x0F, await reader.readexactly(n)


async def run_session(s, port, path, token, stop):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            s.ended_early = True
            return
        writer.write(frame(1, ('{"authorization":"Bearer %s"}' % token).encode()))
        s.open = True
        while not stop.is_set():
            op, payload = await read_frame(reader)
            if op == 1:
                s.items += 1
            elif op == 9:
                writer.write(frame(10, payload))
            elif op == 8:
                s.ended_early = not stop.is_set()
                break
        writer.write(frame(8, struct.pack(">H", 1000)))
        writer.close()
    except (OSError, asyncio.IncompleteReadError):
        s.ended_early = not stop.is_set()


async def run_silent(port, path, token):
    """A client that hands over its token and then only reads; True once the gateway ended it."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
        if not (await reader.readuntil(b"\r\n\r\n")).startswith(b"HTTP/1.1 101"):
            return False
        writer.write(frame(1, ('{"authorization":"Bearer %s"}' % token).encode()))
        while await reader.read(65536):
            pass
        writer.close()
        return True
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        return False


async def silent_rounds(args, path):
    rss = [rss_kb(args.pid)]
    dropped = []
    for _ in range(args.silent):
        tasks = []
        for i in range(0, args.count, 100):
            tasks += [asyncio.create_task(run_silent(args.port, path, args.token)) for _ in range(min(100, args.count - i))]
            await asyncio.sleep(0.05)
        done, pending = await asyncio.wait(tasks, timeout=args.seconds)
        for t in pending:
            t.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        dropped.append(sum(t.result() for t in done))
        await asyncio.sleep(1)
        rss.append(rss_kb(args.pid))
    print(f"count={args.count} rounds={args.silent} dropped={','.join(map(str, dropped))} "
          f"rss_kb={','.join(map(str, rss))}")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--team", required=True)
    ap.add_argument("--token", default="bench")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--silent", type=int, default=0, help="rounds of silent clients (SECONDS: each round's limit)")
    args = ap.parse_args()

    path = f"/v1/teams/{args.team}/metricsStream"
    if args.silent:
        await silent_rounds(args, path)
        return
    before = rss_kb(args.pid)
    stop = asyncio.Event()
    sessions = [Session() for _ in range(args.count)]
    tasks = []
    # Open in batches so that the listen backlog never overflows.
    for i in range(0, args.count, 100):
        for s in sessions[i:i + 100]:
            tasks.append(asyncio.create_task(run_session(s, args.port, path, args.token, stop)))
        await asyncio.sleep(0.05)
    await asyncio.sleep(2)  # every session past its hand-over and streaming
    held_before = [s.items for s in sessions]
    cpu0, t0 = cpu_seconds(args.pid), time.monotonic()
    held_kb = 0
    while time.monotonic() - t0 < args.seconds:
        await asyncio.sleep(1)
        held_kb = max(held_kb, rss_kb(args.pid))
    cpu = (cpu_seconds(args.pid) - cpu0) / (time.monotonic() - t0)
    received = [s.items - b for s, b in zip(sessions, held_before)]
    stop.set()
    await asyncio.sleep(0.5)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)

    opened = sum(s.open for s in sessions)
    print(f"count={args.count} open={opened} items_min={min(received)} "
          f"items_mean={sum(received) / len(received):.1f} starved={sum(r == 0 for r in received)} "
          f"ended_early={sum(s.ended_early for s in sessions)} before_kb={before} held_kb={held_kb} "
          f"kb_per_session={(held_kb - before) / max(opened, 1):.1f} cpu_percent={100 * cpu:.1f}")


if __name__ == "__main__":
    asyncio.run(main())
