#!/usr/bin/env python3
"""Viewers of one livemedia-server stream over http:// or https://, for the
TLS fan-out figures of run_server_bench.py: the same reader for both, so
that the difference is the server's.

Opens --viewers connections, sends each a GET, and reads until --warmup and
--window have passed; prints one JSON line with the bytes read in the
window and the server's CPU seconds over it (from /proc, --cpu-pid).
Certificates are not checked: it reads a server it started, on loopback.

    tls_fanout_reader.py --url https://127.0.0.1:PORT/live/NAME.ts --viewers 100
"""

import argparse
import asyncio
import json
import ssl
import sys
import time
import urllib.parse

from run_server_bench import cpu_seconds

READ_BYTES = 256 * 1024


async def viewer(url, context, state):
    reader, writer = await asyncio.open_connection(url.hostname, url.port, ssl=context,
                                                   limit=READ_BYTES)
    writer.write(f"GET {url.path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    state["connected"] += 1
    try:
        while not state["done"]:
            piece = await reader.read(READ_BYTES)
            if not piece:
                state["ended"] += 1
                return
            if state["counting"]:
                state["bytes"] += len(piece)
    finally:
        writer.close()


async def run(options):
    url = urllib.parse.urlparse(options.url)
    context = None
    if url.scheme == "https":
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    state = {"connected": 0, "ended": 0, "bytes": 0, "counting": False, "done": False}
    tasks = [asyncio.ensure_future(viewer(url, context, state)) for _ in range(options.viewers)]
    await asyncio.sleep(options.warmup)
    cpu_before, started = cpu_seconds(options.cpu_pid), time.monotonic()
    state["counting"] = True
    await asyncio.sleep(options.window)
    state["counting"] = False
    cpu_after, window = cpu_seconds(options.cpu_pid), time.monotonic() - started
    state["done"] = True
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    gbit = state["bytes"] * 8 / 1e9
    return {"viewers": options.viewers, "connected": state["connected"], "ended": state["ended"],
            "window_s": round(window, 3), "window_bytes": state["bytes"],
            "gbit_per_s": round(gbit / window, 4), "server_cpu_s": round(cpu_after - cpu_before, 3)}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--url", required=True)
    parser.add_argument("--viewers", type=int, default=100)
    parser.add_argument("--warmup", type=float, default=5.0)
    parser.add_argument("--window", type=float, default=15.0)
    parser.add_argument("--cpu-pid", type=int, action="append", default=[])
    options = parser.parse_args()
    print(json.dumps(asyncio.run(run(options))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
