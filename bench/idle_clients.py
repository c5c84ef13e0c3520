#!/usr/bin/env python3
"""Holds many idle connections open against an HTTP server on loopback.

Two kinds of idle client:

  full  each connection sends one complete GET with keep-alive (and Basic
        auth when --user is given), reads the whole reply, then stays open
        without sending anything more;
  half  each connection sends only the start of a request header
        ("GET / HTTP/1.1\\r\\nHost: x\\r\\n") and then waits.

Once every connection is set up, a line starting with "ready" is written to
the --status file (written whole, by rename). The connections are then held
until SIGTERM/SIGINT or --hold seconds pass; meanwhile the script watches
them, counts those the server closes and rewrites the status file when that
count changes. A final line starting with "done" is written on exit.

Status lines are space-separated key=value pairs, e.g.
  ready mode=full wanted=1000 open=1000 ok=1000 failed=0 closed=0 setup_s=0.41 age_s=0.41
"""

import argparse
import base64
import os
import resource
import selectors
import signal
import socket
import sys
import time


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536
    if hard != resource.RLIM_INFINITY:
        want = min(want, hard)
    if soft == resource.RLIM_INFINITY or soft >= want:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    except (ValueError, OSError):
        pass
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < need:
        sys.exit(f"idle_clients: fd limit {soft} is below the {need} needed")


class BadReply(Exception):
    pass


def read_reply(sock, deadline):
    """Reads one HTTP/1.1 reply; returns (status, keep_alive)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += recv_some(sock, deadline)
        if len(buf) > 65536:
            raise BadReply("header too long")
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/1."):
        raise BadReply(f"bad status line {lines[0]!r}")
    status = int(parts[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    keep_alive = "close" not in headers.get("connection", "").lower()
    if "chunked" in headers.get("transfer-encoding", "").lower():
        read_chunked(sock, rest, deadline)
    elif "content-length" in headers:
        left = int(headers["content-length"]) - len(rest)
        while left > 0:
            left -= len(recv_some(sock, deadline))
        if left < 0:
            raise BadReply("more bytes than Content-Length")
    elif status >= 200 and status not in (204, 304):
        raise BadReply("reply without a length")
    return status, keep_alive


def read_chunked(sock, buf, deadline):
    while True:
        while b"\r\n" not in buf:
            buf += recv_some(sock, deadline)
        line, _, buf = buf.partition(b"\r\n")
        size = int(line.split(b";")[0], 16)
        if size == 0:
            while not (buf.startswith(b"\r\n") or b"\r\n\r\n" in buf):
                buf += recv_some(sock, deadline)
            return
        while len(buf) < size + 2:
            buf += recv_some(sock, deadline)
        buf = buf[size + 2:]


def recv_some(sock, deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise BadReply("timed out")
    sock.settimeout(left)
    data = sock.recv(65536)
    if not data:
        raise BadReply("closed by the server")
    return data


def write_status(path, line):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(line + "\n")
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--mode", choices=("full", "half"), default="full")
    ap.add_argument("--path", default="/", help="path of the GET in full mode")
    ap.add_argument("--user", help="Basic auth user (full mode)")
    ap.add_argument("--password", default="", help="Basic auth password")
    ap.add_argument("--status", required=True, help="file the status line is written to")
    ap.add_argument("--hold", type=float, default=120.0, help="seconds to hold at most")
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds per connection setup")
    args = ap.parse_args()

    raise_fd_limit(args.count + 64)

    stop = {"now": False}

    def on_signal(signum, frame):
        stop["now"] = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    if args.mode == "full":
        req = f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
        if args.user is not None:
            token = base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
            req += f"Authorization: Basic {token}\r\n"
        req += "User-Agent: fernhold-idle-clients\r\nConnection: keep-alive\r\n\r\n"
    else:
        req = "GET / HTTP/1.1\r\nHost: x\r\n"
    req = req.encode()

    socks = []
    ok = failed = 0
    statuses = {}
    errors = {}
    t0 = time.monotonic()
    for _ in range(args.count):
        if stop["now"]:
            break
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            deadline = time.monotonic() + args.timeout
            s.settimeout(args.timeout)
            s.connect((args.host, args.port))
            s.sendall(req)
            if args.mode == "full":
                status, keep_alive = read_reply(s, deadline)
                statuses[status] = statuses.get(status, 0) + 1
                if status != 200 or not keep_alive:
                    failed += 1
                    if not keep_alive:
                        errors["connection-close"] = errors.get("connection-close", 0) + 1
                    s.close()
                    continue
            ok += 1
            s.setblocking(False)
            socks.append(s)
        except (OSError, BadReply, ValueError) as e:
            failed += 1
            key = type(e).__name__ + ":" + str(e)[:60]
            errors[key] = errors.get(key, 0) + 1
            s.close()
    setup_s = time.monotonic() - t0

    def line(word, closed):
        extra = ""
        if statuses:
            extra += " statuses=" + ",".join(f"{k}:{v}" for k, v in sorted(statuses.items()))
        if errors:
            extra += " errors=" + ",".join(
                f"{k.replace(' ', '_')}:{v}" for k, v in sorted(errors.items()))
        return (f"{word} mode={args.mode} wanted={args.count} open={len(socks) - closed} "
                f"ok={ok} failed={failed} closed={closed} setup_s={setup_s:.2f} "
                f"age_s={time.monotonic() - t0:.2f}{extra}")

    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    closed = 0
    write_status(args.status, line("ready", closed))

    end = t0 + args.hold
    while not stop["now"] and time.monotonic() < end:
        changed = False
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:  # the server closed it; bytes it sends first are read and ignored
                sel.unregister(s)
                s.close()
                closed += 1
                changed = True
        if changed:
            write_status(args.status, line("ready", closed))
    write_status(args.status, line("done", closed))
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


if __name__ == "__main__":
    main()
