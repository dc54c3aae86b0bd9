"""Health endpoint stand-in for whole-run tests: GET /health on 127.0.0.1:PORT.

Modes: "ok" answers 200 {"status": "ok"}; "after-flag" answers 503
{"status": "starting"} until the file FLAG exists, then 200 {"status": "ok"};
"down" always answers 503 {"status": "starting"}.
"""
import http.server
import json
import os
import sys

PORT, MODE, FLAG = int(sys.argv[1]), sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        healthy = MODE == "ok" or (MODE == "after-flag" and os.path.exists(FLAG))
        body = json.dumps({"status": "ok" if healthy else "starting"}).encode()
        self.send_response(200 if healthy else 503)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("health: " + (fmt % args) + "\n")


http.server.HTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
