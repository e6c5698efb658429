#!/usr/bin/python3
"""A local stand-in for the product's HTTPS API, for tests.

Every request it receives is appended to a JSON-lines log (method, path, query, headers and the
body, gunzipped when it came gzip'd, with the JSON parsed when it parses) before it is answered.
Answers follow a rules file that is read again for every request, so a test changes behaviour by
rewriting it. A rules file holds a JSON list; the first rule that matches answers:

  {"method": "POST", "path": "^/api/v2/events$",   # both optional; path is a regex on the path
   "status": 500, "body": "text", "content_type": "application/json",
   "delay": 2.5,                                    # seconds before answering
   "location": "https://elsewhere/",                # sent as Location (for redirects)
   "times": 1}                                      # only the first n matching requests

Without a matching rule the answer is 200 with an empty body.

Usage: api_standin.py --cert C --key K --log L --rules R --port-file P [--plain] [--port N]
It listens on 127.0.0.1 only and writes the chosen port to the port file once it is ready.
"""

import argparse
import gzip
import http.server
import json
import os
import re
import socketserver
import ssl
import sys
import threading
import time
import zlib

LOG_LOCK = threading.Lock()
RULES_LOCK = threading.Lock()
RULES_STATE = {"mtime": None, "rules": [], "used": []}


def load_rules(path):
    """Returns (rules, used counters); the counters start over when the file changes."""
    with RULES_LOCK:
        try:
            st = os.stat(path)
            key = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            key = None
        if key != RULES_STATE["mtime"]:
            rules = []
            if key is not None:
                try:
                    with open(path, "r", encoding="utf-8") as f:
                        text = f.read()
                    rules = json.loads(text) if text.strip() else []
                except (OSError, ValueError) as e:
                    sys.stderr.write("api_standin: bad rules file: %s\n" % e)
                    rules = []
            RULES_STATE["mtime"] = key
            RULES_STATE["rules"] = rules
            RULES_STATE["used"] = [0] * len(rules)
        return RULES_STATE


def pick_rule(rules_path, method, path):
    state = load_rules(rules_path)
    with RULES_LOCK:
        for i, rule in enumerate(state["rules"]):
            if "method" in rule and rule["method"] != method:
                continue
            if "path" in rule and not re.search(rule["path"], path):
                continue
            if "times" in rule and state["used"][i] >= rule["times"]:
                continue
            state["used"][i] += 1
            return rule
    return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "api-standin"
    sys_version = ""

    def log_message(self, fmt, *args):  # keep stderr for real problems
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                line = self.rfile.readline()
                if not line:
                    break
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    # trailers end with an empty line
                    while True:
                        t = self.rfile.readline()
                        if not t or t in (b"\r\n", b"\n"):
                            break
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        raw = self.read_body()
        body = raw
        decode_error = None
        if self.headers.get("Content-Encoding", "").lower() == "gzip":
            try:
                body = gzip.decompress(raw)
            except (OSError, EOFError, zlib.error) as e:
                decode_error = str(e)
        text = body.decode("utf-8", errors="replace")
        try:
            parsed = json.loads(text) if text.strip() else None
        except ValueError:
            parsed = None
        path, _, query = self.path.partition("?")
        entry = {
            "ts": time.time(),
            "method": self.command,
            "path": path,
            "query": query,
            "headers": {k: v for k, v in self.headers.items()},
            "wire_len": len(raw),
            "body": text,
            "json": parsed,
        }
        if decode_error:
            entry["decode_error"] = decode_error
        with LOG_LOCK:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()

        rule = pick_rule(self.server.rules_path, self.command, path)
        delay = float(rule.get("delay", 0))
        if delay > 0:
            time.sleep(delay)
        status = int(rule.get("status", 200))
        out = rule.get("body", "").encode("utf-8")
        self.send_response(status)
        if "location" in rule:
            self.send_header("Location", rule["location"])
        self.send_header("Content-Type", rule.get("content_type", "application/json"))
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if self.command != "HEAD" and out:
            self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread so one stalled client never holds
        # up the others.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if request is not None and self.tls is not None:
                try:
                    request.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        pass  # clients that go away mid-request are part of the tests


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--log", required=True)
    ap.add_argument("--rules", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--plain", action="store_true", help="serve plain http (for the unprotected-token warning)")
    args = ap.parse_args()

    srv = Server(("127.0.0.1", args.port), Handler)
    srv.log_path = args.log
    srv.rules_path = args.rules
    if not args.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.tls = ctx
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, args.port_file)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
