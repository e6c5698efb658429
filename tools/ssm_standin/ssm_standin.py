#!/usr/bin/env python3
"""Local stand-in for the AWS Systems Manager parameter store and the credential endpoints.

Serves GetParametersByPath over HTTPS and, on a second plain-HTTP port, the instance-metadata v2
and container-credentials endpoints. Every request is checked the way the service checks it: the
operation header, the JSON body, and the Signature V4 signature, recomputed here from the known
secret key. Each request is appended to a JSON-lines log that the tests read.

    ssm_standin.py --scenario FILE --log FILE --cert PEM --key PEM

Prints "READY <https-port> <http-port>" once both listen, then serves until terminated or until
its parent process goes away.

Scenario (JSON):
  region        signing region expected in the credential scope
  keys          {access key id: secret access key}
  paths         {path: [page, ...]}; a page is {"Parameters": [...], "NextToken": "..."}; the
                first page answers an empty token, page i+1 the NextToken of page i
  faults        [{"path", "token", "status", "body" (text), "declared_length" (optional, a
                Content-Length larger than the body to cut the answer short), "times" (how many
                requests it answers; absent: all)}]
  imds          {"token", "role", "credentials": {...}}
  container     {"authorization", "credentials": {...}}
"""

import argparse
import datetime
import hashlib
import hmac
import http.server
import json
import os
import ssl
import sys
import threading
import uuid

LOCK = threading.Lock()


def log_request(path, entry):
    with LOCK:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def canonical_value(v):
    return " ".join(v.strip().split())


def sign(secret, date, region, service, string_to_sign):
    k = hmac.new(("AWS4" + secret).encode(), date.encode(), hashlib.sha256).digest()
    for part in (region, service, "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return hmac.new(k, string_to_sign.encode(), hashlib.sha256).hexdigest()


def check_signature(scenario, method, path, query, headers, body):
    """Returns a list of problems; empty when the request is signed correctly."""
    problems = []
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return ["no AWS4-HMAC-SHA256 authorization"]
    fields = {}
    for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
        k, _, v = part.strip().partition("=")
        fields[k] = v
    cred = fields.get("Credential", "").split("/")
    if len(cred) != 5 or cred[4] != "aws4_request":
        return ["bad credential scope"]
    akid, date, region, service = cred[0], cred[1], cred[2], cred[3]
    secret = scenario.get("keys", {}).get(akid)
    if secret is None:
        return ["unknown access key " + akid]
    if region != scenario.get("region"):
        problems.append("region " + region)
    if service != "ssm":
        problems.append("service " + service)
    signed = fields.get("SignedHeaders", "").split(";")
    for required in ("content-type", "host", "x-amz-date", "x-amz-target"):
        if required not in signed:
            problems.append("unsigned " + required)
    if "x-amz-security-token" in headers and "x-amz-security-token" not in signed:
        problems.append("unsigned x-amz-security-token")
    amz_date = headers.get("x-amz-date", "")
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        if abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) > 300:
            problems.append("stale x-amz-date")
        if amz_date[:8] != date:
            problems.append("scope date differs from x-amz-date")
    except ValueError:
        problems.append("bad x-amz-date")
    pairs = sorted(tuple(p.partition("=")[::2]) for p in query.split("&") if p)
    canonical_query = "&".join(k + "=" + v for k, v in pairs)
    canonical_headers = "".join(h + ":" + canonical_value(headers.get(h, "")) + "\n" for h in signed)
    canonical = "\n".join([method, path, canonical_query, canonical_headers, ";".join(signed),
                           hashlib.sha256(body).hexdigest()])
    scope = "/".join([date, region, service, "aws4_request"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    if not hmac.compare_digest(sign(secret, date, region, service, to_sign), fields.get("Signature", "")):
        problems.append("signature mismatch")
    return problems


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scenario = {}
    log_path = ""
    server_kind = ""
    fault_uses = {}

    def log_message(self, *args):
        pass

    def headers_dict(self):
        return {k.lower(): v for k, v in self.headers.items()}

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, body, content_type="application/x-amz-json-1.1", declared_length=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
        self.send_header("Content-Length", str(declared_length if declared_length is not None else len(data)))
        if declared_length is not None:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    # --- parameter store -------------------------------------------------------------------
    def ssm(self):
        body = self.read_body()
        headers = self.headers_dict()
        path, _, query = self.path.partition("?")
        problems = []
        if self.command != "POST":
            problems.append("method " + self.command)
        if headers.get("x-amz-target") != "AmazonSSM.GetParametersByPath":
            problems.append("target " + str(headers.get("x-amz-target")))
        if headers.get("content-type") != "application/x-amz-json-1.1":
            problems.append("content-type " + str(headers.get("content-type")))
        problems += check_signature(self.scenario, self.command, path, query, headers, body)
        try:
            req = json.loads(body)
        except ValueError:
            req = {}
            problems.append("body is not JSON")
        if req.get("Recursive") is not False:
            problems.append("Recursive is not false")
        if req.get("WithDecryption") is not True:
            problems.append("WithDecryption is not true")
        entry = {"server": "ssm", "method": self.command, "path": path, "headers": headers,
                 "body": req, "problems": problems}
        log_request(self.log_path, entry)
        if problems:
            self.reply(400, json.dumps({"__type": "InvalidSignatureException", "message": "; ".join(problems)}))
            return
        want_path = req.get("Path", "")
        token = req.get("NextToken", "")
        for i, fault in enumerate(self.scenario.get("faults", [])):
            if fault.get("path") == want_path and fault.get("token", "") == token:
                used = self.fault_uses.get(i, 0)
                if "times" in fault and used >= fault["times"]:
                    continue
                self.fault_uses[i] = used + 1
                self.reply(fault.get("status", 200), fault.get("body", ""),
                           declared_length=fault.get("declared_length"))
                return
        pages = self.scenario.get("paths", {}).get(want_path)
        if pages is None:
            self.reply(200, json.dumps({"Parameters": []}))
            return
        index = 0
        if token:
            index = next((i + 1 for i, p in enumerate(pages) if p.get("NextToken") == token), None)
            if index is None or index >= len(pages):
                self.reply(400, json.dumps({"__type": "ValidationException", "message": "invalid NextToken"}))
                return
        self.reply(200, json.dumps(pages[index]))

    # --- instance metadata and container credentials ---------------------------------------
    def metadata(self):
        headers = self.headers_dict()
        self.read_body()
        log_request(self.log_path, {"server": "metadata", "method": self.command, "path": self.path,
                                    "headers": headers})
        imds = self.scenario.get("imds", {})
        container = self.scenario.get("container", {})
        if self.path == "/latest/api/token" and self.command == "PUT":
            if "x-aws-ec2-metadata-token-ttl-seconds" not in headers:
                self.reply(400, "", "text/plain")
            else:
                self.reply(200, imds.get("token", ""), "text/plain")
            return
        prefix = "/latest/meta-data/iam/security-credentials/"
        if self.path.startswith(prefix) and self.command == "GET":
            if headers.get("x-aws-ec2-metadata-token") != imds.get("token"):
                self.reply(401, "", "text/plain")
            elif self.path == prefix:
                self.reply(200, imds.get("role", ""), "text/plain")
            elif self.path == prefix + imds.get("role", "") and "credentials" in imds:
                self.reply(200, json.dumps(imds["credentials"]), "text/plain")
            else:
                self.reply(404, "", "text/plain")
            return
        if self.path == "/container/credentials" and self.command == "GET":
            if headers.get("authorization") != container.get("authorization"):
                self.reply(401, "", "application/json")
            else:
                self.reply(200, json.dumps(container.get("credentials", {})), "application/json")
            return
        self.reply(404, "", "text/plain")

    def handle_any(self):
        if self.server_kind == "ssm":
            self.ssm()
        else:
            self.metadata()

    do_GET = do_POST = do_PUT = handle_any


def serve(kind, scenario, log_path, context=None):
    handler = type(kind + "Handler", (Handler,), {"scenario": scenario, "log_path": log_path,
                                                  "server_kind": kind, "fault_uses": {}})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    ssm = serve("ssm", scenario, args.log, context)
    meta = serve("metadata", scenario, args.log)
    print("READY %d %d" % (ssm.server_address[1], meta.server_address[1]), flush=True)
    parent = os.getppid()
    # Ends with its test: the parent's exit re-parents this process.
    while os.getppid() == parent:
        threading.Event().wait(0.5)
    sys.exit(0)


if __name__ == "__main__":
    main()
