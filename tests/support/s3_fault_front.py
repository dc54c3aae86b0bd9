#!/usr/bin/python3
"""A fault-injecting HTTP front for an S3 peer on loopback.

Usage: s3_fault_front.py UPSTREAM PLAN_FILE LOG_FILE [CERT KEY]
Listens on a free 127.0.0.1 port (HTTPS with CERT and KEY) and prints it as the
first line of stdout.
PLAN_FILE holds a JSON list of actions; request N takes action N, later requests
pass through. LOG_FILE gets one JSON object per request (method, path, range,
if_match, region signed for, checksum_mode, security_token, the header names
as received); LOG_FILE.sent gets one JSON object per answer (path, status, range,
and the body bytes sent). Like S3, the front answers 412 PreconditionFailed to a
GET whose If-Match is not the object's ETag. Actions ("do" selects):
  pass                                  forward unchanged
  error status code message [region] [body_region]
                                        an S3 XML error (region: x-amz-bucket-region,
                                        body_region: <Region>; message and body_region
                                        go into the XML as given, entities included)
  redirect region                       301 PermanentRedirect unless signed for region
  cut after [alg]                       forward, but close after `after` body bytes
  stall after [alg] [seconds]           forward `after` body bytes, then go silent
  length delta                          forward with Content-Length off by `delta`
  no_length                             forward without Content-Length (ended by closing)
  checksum alg [value]                  add x-amz-checksum-ALG (computed unless value)
  ignore_range                          forward without Range (answers 200)
"""
import base64
import hashlib
import http.client
import http.server
import json
import re
import ssl
import sys
import threading
import time
import zlib

UPSTREAM, PLAN_FILE, LOG_FILE = sys.argv[1:4]
PLAN = json.load(open(PLAN_FILE))
LOCK = threading.Lock()
COUNTER = [0]


def reflected_crc(data, poly, bits):
    mask = (1 << bits) - 1
    crc = mask
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
    return (crc ^ mask).to_bytes(bits // 8, "big")


def checksum(alg, body):
    raw = {
        "crc32": lambda: zlib.crc32(body).to_bytes(4, "big"),
        "crc32c": lambda: reflected_crc(body, 0x82F63B78, 32),
        "crc64nvme": lambda: reflected_crc(body, 0x9A6C9329AC4BC9B5, 64),
        "sha1": lambda: hashlib.sha1(body).digest(),
        "sha256": lambda: hashlib.sha256(body).digest(),
    }[alg]()
    return base64.b64encode(raw).decode()


class Front(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def next_action(self):
        with LOCK:
            index = COUNTER[0]
            COUNTER[0] += 1
        return PLAN[index] if index < len(PLAN) else {"do": "pass"}

    def signed_region(self):
        found = re.search(r"Credential=[^/]+/\d+/([^/]+)/", self.headers.get("Authorization", ""))
        return found.group(1) if found else ""

    def record(self):
        entry = {"method": self.command, "path": self.path, "range": self.headers.get("Range", ""),
                 "if_match": self.headers.get("If-Match", ""), "region": self.signed_region(),
                 "checksum_mode": self.headers.get("x-amz-checksum-mode", ""),
                 "security_token": self.headers.get("x-amz-security-token", ""),
                 "header_names": [name.lower() for name in self.headers.keys()]}
        with LOCK, open(LOG_FILE, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def record_sent(self, status, sent):
        entry = {"path": self.path, "status": status, "range": self.headers.get("Range", ""),
                 "sent": sent}
        with LOCK, open(LOG_FILE + ".sent", "a") as log:
            log.write(json.dumps(entry) + "\n")

    def send_error_xml(self, status, code, message, region="", body_region=""):
        body_region = f"<Region>{body_region}</Region>" if body_region else ""
        body = (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code>'
                f"<Message>{message}</Message>{body_region}</Error>").encode()
        self.send_response(status)
        if region:
            self.send_header("x-amz-bucket-region", region)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.record_sent(status, len(body))

    def forward(self, drop_range=False):
        host, port = UPSTREAM.split("//", 1)[1].split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=10)
        headers = {k: v for k, v in self.headers.items()
                   if not (drop_range and k.lower() in ("range", "if-match"))}
        connection.request(self.command, self.path, headers=headers)
        response = connection.getresponse()
        return response.status, response.getheaders(), response.read()

    def reply(self, status, headers, body, extra=None, length=None, send=None):
        self.send_response(status)
        for name, value in headers:
            if name.lower() not in ("content-length", "connection", "keep-alive", "date"):
                self.send_header(name, value)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        if length != "none":
            self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        sent = body if send is None else body[:send]
        self.record_sent(status, len(sent))
        self.wfile.write(sent)
        self.wfile.flush()

    def do_GET(self):
        self.record()
        action = self.next_action()
        do = action["do"]
        if do == "error":
            return self.send_error_xml(action["status"], action["code"], action["message"],
                                       action.get("region", ""), action.get("body_region", ""))
        if do == "redirect" and self.signed_region() != action["region"]:
            return self.send_error_xml(301, "PermanentRedirect", "Use the bucket's region.",
                                       action["region"])
        status, headers, body = self.forward(drop_range=(do == "ignore_range"))
        etag = dict((name.lower(), value) for name, value in headers).get("etag", "")
        if_match = self.headers.get("If-Match", "")
        if if_match and do != "ignore_range" and status in (200, 206) and if_match != etag:
            return self.send_error_xml(412, "PreconditionFailed",
                                       "At least one of the pre-conditions you specified did not hold")
        if do == "cut":
            extra = {"x-amz-checksum-" + action["alg"]: checksum(action["alg"], body)} if "alg" in action else {}
            return self.reply(status, headers, body, extra=extra, send=action["after"])
        if do == "stall":
            extra = {"x-amz-checksum-" + action["alg"]: checksum(action["alg"], body)} if "alg" in action else {}
            self.reply(status, headers, body, extra=extra, send=action["after"])
            time.sleep(action.get("seconds", 20))
            return None
        if do == "length":
            return self.reply(status, headers, body, length=len(body) + action["delta"])
        if do == "no_length":  # the body ends when the connection closes
            return self.reply(status, headers, body, length="none")
        if do == "checksum":
            value = action.get("value") or checksum(action["alg"], body)
            return self.reply(status, headers, body, extra={"x-amz-checksum-" + action["alg"]: value})
        return self.reply(status, headers, body)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Front)
    server.daemon_threads = True
    if len(sys.argv) > 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
