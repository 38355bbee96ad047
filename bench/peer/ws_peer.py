#!/usr/bin/python3
"""A plain alert-stream client for comparison with the monitor's pipeline.

Connects to the alert stream URL, decodes every message with json.loads, keeps the last 1000 alerts in a
deque and times the stretch from the first alert to the COUNT-th. Prints one line of JSON figures:
{"alerts":N,"seconds":S,"per_second":R,"max_rss_kib":K}.

Run it with Debian's interpreter (/usr/bin/python3) and its python3-websockets package.
"""

import argparse
import asyncio
import collections
import json
import resource
import sys
import time

import websockets


async def consume(url: str, count: int, timeout: float) -> dict:
    recent = collections.deque(maxlen=1000)
    seen = 0
    first = None
    last = None
    # No size limit of our own: the server's frames are what they are.
    ws = await websockets.connect(url, max_size=None, compression=None, ping_interval=None)

    async def read_all():
        nonlocal seen, first, last
        async for text in ws:
            message = json.loads(text)
            if message.get("type") != "Alert":
                continue
            recent.append(message["data"])
            seen += 1
            if seen == 1:
                first = time.perf_counter()
            if seen == count:
                last = time.perf_counter()
                return
        raise ConnectionError(f"the stream ended after {seen} alerts")

    try:
        await asyncio.wait_for(read_all(), timeout)
    finally:
        # The server keeps sending: drop the connection rather than wait for a closing handshake.
        ws.transport.abort()
    seconds = last - first
    return {
        "alerts": seen,
        "seconds": seconds,
        "per_second": (count - 1) / seconds if seconds > 0 else 0.0,
        "kept": len(recent),
        "max_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url", help="ws://HOST:PORT/api/ws/alerts?api_key=KEY")
    parser.add_argument("--count", type=int, default=200000, help="alerts to time (default 200000)")
    parser.add_argument("--timeout", type=float, default=300.0, help="give up after this many seconds")
    args = parser.parse_args()
    try:
        figures = asyncio.run(consume(args.url, args.count, args.timeout))
    except (asyncio.TimeoutError, OSError, websockets.exceptions.WebSocketException) as e:
        print(f"ws_peer: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
