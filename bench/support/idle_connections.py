#!/usr/bin/env python3
"""idle_connections: what an idle gRPC connection costs a server in memory.

Opens --conns connections to a server on 127.0.0.1, each making one GetRecordsMasterKey call
(as a pooled gRPC client does before it goes quiet), holds them all open and idle, and prints
the server's resident memory (VmRSS of --server-pid) before and with them, and the difference
per connection. With --tls DIR each connection presents DIR/client.pem (key DIR/client.key)
and trusts DIR/ca.pem (mutual TLS, ALPN h2). Every wait is bounded (10 s per call); the
connections are closed before it exits. Prints one "result k=v ..." line.
"""
import argparse
import socket
import ssl
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS, HEADERS, DATA = 4, 1, 0
END_STREAM, END_HEADERS, ACK = 1, 4, 1


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for pid {pid}")


def frame(kind, flags, stream, payload):
    return (struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) +
            struct.pack(">I", stream) + payload)


def literal(name, value):
    """An HPACK literal header field without indexing, new name (short strings only)."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def call_bytes(org):
    fields = (literal(b":method", b"POST") + literal(b":scheme", b"http") +
              literal(b":path", b"/kms.KmsService/GetRecordsMasterKey") +
              literal(b":authority", b"127.0.0.1") +
              literal(b"content-type", b"application/grpc") + literal(b"te", b"trailers"))
    message = b"\x0a" + bytes([len(org)]) + org
    body = b"\x00" + struct.pack(">I", len(message)) + message
    return (PREFACE + frame(SETTINGS, 0, 0, b"") + frame(HEADERS, END_HEADERS, 1, fields) +
            frame(DATA, END_STREAM, 1, body))


def make_call(sock, request):
    """Sends the call and reads until its trailers end stream 1, acknowledging SETTINGS."""
    sock.sendall(request)
    buf = b""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        data = sock.recv(65536)
        if not data:
            raise RuntimeError("the server closed the connection")
        buf += data
        while len(buf) >= 9:
            size = int.from_bytes(buf[0:3], "big")
            if len(buf) < 9 + size:
                break
            kind, flags = buf[3], buf[4]
            stream = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            buf = buf[9 + size:]
            if kind == SETTINGS and not flags & ACK:
                sock.sendall(frame(SETTINGS, ACK, 0, b""))
            if kind == HEADERS and stream == 1 and flags & END_STREAM:
                return
    raise RuntimeError("no reply within 10 s")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--server-pid", type=int, required=True)
    ap.add_argument("--conns", type=int, default=2000)
    ap.add_argument("--tls", metavar="DIR")
    ap.add_argument("--org", default="org-123")
    args = ap.parse_args()
    if not 1 <= args.conns <= 20000:
        ap.error("--conns must be 1..20000")
    context = None
    if args.tls:
        context = ssl.create_default_context(cafile=f"{args.tls}/ca.pem")
        context.load_cert_chain(f"{args.tls}/client.pem", f"{args.tls}/client.key")
        context.set_alpn_protocols(["h2"])
    request = call_bytes(args.org.encode())

    def connect():
        sock = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        if context:
            sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
        make_call(sock, request)
        return sock

    held = []
    try:
        # A few connections first, so the server's per-loop pools and buffers exist already.
        held += [connect() for _ in range(50)]
        time.sleep(1)
        before = rss_kb(args.server_pid)
        held += [connect() for _ in range(args.conns)]
        time.sleep(2)
        after = rss_kb(args.server_pid)
    finally:
        for sock in held:
            sock.close()
    per = (after - before) * 1024 / args.conns
    print(f"idle_connections: {args.conns} idle connections: RSS {before} kB -> {after} kB, "
          f"{per:.0f} bytes per connection")
    print(f"result conns={args.conns} rss_before_kb={before} rss_after_kb={after} "
          f"bytes_per_conn={per:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
