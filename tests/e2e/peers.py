"""Peers on the sandbox's own loopback: the S3 object store (s3rver) behind a
proxy that logs every request the installer makes."""

import os
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(HERE)
S3RVER = os.path.join(TESTS_DIR, "node_modules", "s3rver", "bin", "s3rver.js")
BUCKET = "velmora-releases"
ACCESS_KEY = "S3RVER"

_PUT_SCRIPT = """
import sys, urllib.request
req = urllib.request.Request(sys.argv[1], data=sys.stdin.buffer.read(), method="PUT")
urllib.request.urlopen(req, timeout=10).read()
"""
_DELETE_SCRIPT = """
import sys, urllib.request
urllib.request.urlopen(urllib.request.Request(sys.argv[1], method="DELETE"), timeout=10)
"""


def _wait_for(path, marker, proc, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path, errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if marker in text:
            return
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not start:\n{text}")
        time.sleep(0.02)


class S3Peer:
    """s3rver on 127.0.0.1:UPSTREAM_PORT inside the sandbox, reached by the
    installer through the logging proxy on PORT."""

    PORT = 9000
    UPSTREAM_PORT = 4568

    def __init__(self, sandbox):
        self.sandbox = sandbox
        s3_out = os.path.join(sandbox.hostdir, "s3rver.out")
        sandbox.check(["mkdir", "-p", "/var/tmp/s3rver"])
        s3 = sandbox.spawn(["node", S3RVER, "-d", "/var/tmp/s3rver", "-a", "127.0.0.1",
                            "-p", str(self.UPSTREAM_PORT), "--configure-bucket", BUCKET],
                           s3_out)
        self.request_log = os.path.join(sandbox.hostdir, "s3-requests.log")
        proxy = sandbox.spawn(["/usr/bin/python3", os.path.join(HERE, "s3_log_proxy.py"),
                               str(self.PORT), str(self.UPSTREAM_PORT)], self.request_log)
        _wait_for(s3_out, "listening on", s3, "s3rver")
        _wait_for(self.request_log, "listening", proxy, "the S3 request log proxy")

    @property
    def env(self):
        """The environment that points the installer's S3 client at this peer."""
        return {"AWS_ACCESS_KEY_ID": ACCESS_KEY, "AWS_SECRET_ACCESS_KEY": ACCESS_KEY,
                "AWS_REGION": "us-east-1",
                "AWS_ENDPOINT_URL": f"http://127.0.0.1:{self.PORT}",
                # Keep the host's shared AWS files, if any, out of the picture.
                "AWS_CONFIG_FILE": "/nonexistent/aws-config",
                "AWS_SHARED_CREDENTIALS_FILE": "/nonexistent/aws-credentials"}

    def _url(self, key):
        return f"http://127.0.0.1:{self.UPSTREAM_PORT}/{BUCKET}/{key}"

    def put(self, key, data):
        if isinstance(data, str):
            data = data.encode()
        self.sandbox.check(["/usr/bin/python3", "-c", _PUT_SCRIPT, self._url(key)], input=data)

    def delete(self, key):
        self.sandbox.check(["/usr/bin/python3", "-c", _DELETE_SCRIPT, self._url(key)])

    def requests(self):
        """The requests the installer made so far, as "METHOD PATH STATUS" lines."""
        try:
            with open(self.request_log) as f:
                return [line for line in f.read().splitlines() if line != "listening"]
        except FileNotFoundError:
            return []
