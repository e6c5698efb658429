#!/usr/bin/python3
"""Loopback proxy stand-ins for tests: an HTTP CONNECT proxy and a SOCKS5 proxy (RFC 1928/1929).

Each connection it relays is appended to a JSON-lines log before the relay starts:
  {"kind": "connect" | "socks5", "target": "host:port", "user": "...", "methods": [0, 2]}
so a test sees that a request went through the proxy, to which destination, and how the client
authenticated.

Usage: proxy_standin.py --kind connect|socks5 --log L --port-file P
         [--user U --password W]   # demand these credentials (SOCKS5 method 2, or Proxy-Authorization)
         [--refuse]                # SOCKS5: answer every greeting with method 255
It listens on 127.0.0.1 only and writes its port to the port file once it is ready. Destinations
outside loopback are refused.
"""

import argparse
import base64
import json
import os
import select
import socket
import socketserver
import threading

LOG_LOCK = threading.Lock()
ARGS = None


def log(entry):
    with LOG_LOCK:
        with open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def loopback(host):
    try:
        for info in socket.getaddrinfo(host, None):
            addr = info[4][0]
            if not (addr.startswith("127.") or addr == "::1"):
                return False
        return True
    except OSError:
        return False


def relay(a, b):
    socks = [a, b]
    try:
        while True:
            ready, _, _ = select.select(socks, [], [], 60)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            if ARGS.kind == "connect":
                self.connect_proxy()
            else:
                self.socks5()
        except (EOFError, OSError):
            pass

    def connect_proxy(self):
        c = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = c.recv(4096)
            if not chunk:
                return
            head += chunk
        text, _, rest = head.partition(b"\r\n\r\n")
        lines = text.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        user = ""
        auth = headers.get("proxy-authorization", "")
        if auth.lower().startswith("basic "):
            user = base64.b64decode(auth[6:]).decode("utf-8", "replace").split(":", 1)[0]
        log({"kind": "connect", "target": target, "method": method, "user": user})
        if ARGS.user:
            want = "Basic " + base64.b64encode(("%s:%s" % (ARGS.user, ARGS.password)).encode()).decode()
            if auth != want:
                c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                          b"Proxy-Authenticate: Basic realm=\"standin\"\r\nContent-Length: 0\r\n\r\n")
                return
        if method != "CONNECT":
            c.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        host = host.strip("[]")
        if not loopback(host):
            c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            up = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            c.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            up.sendall(rest)
        relay(c, up)
        up.close()

    def socks5(self):
        c = self.request
        ver, n = read_exact(c, 2)
        methods = list(read_exact(c, n))
        entry = {"kind": "socks5", "methods": methods, "user": ""}
        if ver != 5:
            return
        if ARGS.refuse:
            log(entry)
            c.sendall(b"\x05\xff")
            return
        if ARGS.user:
            if 2 not in methods:
                log(entry)
                c.sendall(b"\x05\xff")
                return
            c.sendall(b"\x05\x02")
            _, ulen = read_exact(c, 2)
            user = read_exact(c, ulen).decode("utf-8", "replace")
            (plen,) = read_exact(c, 1)
            password = read_exact(c, plen).decode("utf-8", "replace")
            entry["user"] = user
            if user != ARGS.user or password != ARGS.password:
                log(entry)
                c.sendall(b"\x01\x01")
                return
            c.sendall(b"\x01\x00")
        else:
            c.sendall(b"\x05\x00")
        _, cmd, _, atyp = read_exact(c, 4)
        if atyp == 1:
            host = socket.inet_ntop(socket.AF_INET, read_exact(c, 4))
        elif atyp == 4:
            host = socket.inet_ntop(socket.AF_INET6, read_exact(c, 16))
        elif atyp == 3:
            (ln,) = read_exact(c, 1)
            host = read_exact(c, ln).decode("utf-8", "replace")
        else:
            c.sendall(b"\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        port = int.from_bytes(read_exact(c, 2), "big")
        entry["target"] = "%s:%d" % (host, port)
        entry["atyp"] = atyp
        log(entry)
        if cmd != 1:
            c.sendall(b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        if not loopback(host):
            c.sendall(b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        try:
            up = socket.create_connection((host, port), timeout=10)
        except OSError:
            c.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        c.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big"))
        relay(c, up)
        up.close()


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--kind", choices=["connect", "socks5"], required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--refuse", action="store_true")
    ARGS = p.parse_args()
    server = Server(("127.0.0.1", ARGS.port), Handler)
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
