#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to the gateway on 127.0.0.1, sends one request on each
and reads its answer, then measures the gateway's resident memory while all of them sit
idle: what one idle keep-alive connection costs. The gateway closes idle connections after
5 s, so everything happens well inside that window; the connections still open at the
measurement are counted from the gateway's file descriptors and reported.

Prints one line: count, open, before_kb, after_kb, kb_per_connection.
"""
import argparse
import os
import selectors
import socket
import sys
import time

from procstat import rss_kb, sockets as open_sockets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--path", default="/v1/health")
    args = ap.parse_args()

    request = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    sockets_before = open_sockets(args.pid)
    before = rss_kb(args.pid)
    sel = selectors.DefaultSelector()
    conns = []
    start = time.monotonic()
    # Connect in batches so that the listen backlog (128) never overflows: a dropped SYN costs a
    # second before it is sent again.
    batch = 100
    answered = 0
    pending = {}
    for i in range(0, args.count, batch):
        for _ in range(min(batch, args.count - i)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", args.port))
            conns.append(s)
            pending[s.fileno()] = b""
            sel.register(s, selectors.EVENT_WRITE)
        # Send on each as it connects, then read its answer's head.
        deadline = time.monotonic() + 10
        while pending and time.monotonic() < deadline:
            for key, ev in sel.select(timeout=1):
                s = key.fileobj
                if ev & selectors.EVENT_WRITE:
                    s.send(request)
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                data = s.recv(4096)
                buf = pending[s.fileno()] + data
                if not data or b"\r\n\r\n" in buf:
                    sel.unregister(s)
                    del pending[s.fileno()]
                    answered += 1 if data else 0
                else:
                    pending[s.fileno()] = buf
        for fd in list(pending):
            sel.unregister(fd)
            del pending[fd]
    took = time.monotonic() - start
    after = rss_kb(args.pid)
    still_open = open_sockets(args.pid) - sockets_before
    per = (after - before) / max(still_open, 1)
    print(f"count={args.count} answered={answered} open={still_open} before_kb={before} after_kb={after} "
          f"kb_per_connection={per:.1f} seconds={took:.2f}")
    for s in conns:
        s.close()
    return 0 if took < 5 else 1


if __name__ == "__main__":
    sys.exit(main())
