"""Release packages for the tests: flat gzip'd tar archives, as published.

The executables are real: `velmora` serves GET /health on 127.0.0.1:53411 and
logs each request to stderr (so the journal shows which process answered).
Files are stored with the modes a careless packager might give them (the
executable 0644, the unit 0600), which the installer must correct.
"""

import io
import os
import tarfile
import time

HEALTH_PORT = 53411

_SERVICE_PROGRAM = """#!/usr/bin/python3
import http.server, json, os, sys, threading, time

VERSION = {version!r}
STATUS = {status!r}
ANSWER_SECONDS = {answer_seconds}
GIVE_UP_AFTER = {give_up_after}
# Binds a moment after start, like a service that loads its data first.
time.sleep({startup_delay})


class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(f"velmora {{VERSION}} pid {{os.getpid()}} "
              f"GET {{self.path}}", file=sys.stderr, flush=True)
        code, body = (200, json.dumps({{"status": STATUS}})) if self.path == "/health" \\
            else (404, "{{}}")
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not ANSWER_SECONDS:
            self.wfile.write(data)
            return
        # A slow answer trickles in byte by byte, never idle for a whole second.
        for i in range(len(data)):
            self.wfile.write(data[i:i + 1])
            self.wfile.flush()
            time.sleep(ANSWER_SECONDS / len(data))

    def log_message(self, *args):
        pass


def give_up():
    print(f"velmora {{VERSION}}: startup did not finish, giving up", file=sys.stderr, flush=True)
    os._exit(1)


server = http.server.ThreadingHTTPServer(("127.0.0.1", {port}), Health)
print(f"velmora {{VERSION}} listening on {port}", file=sys.stderr, flush=True)
if GIVE_UP_AFTER:
    threading.Timer(GIVE_UP_AFTER, give_up).start()
server.serve_forever()
"""

CRASH_LINE = "velmora: fatal: cannot open /var/lib/velmora/state.db: No such file or directory"
_CRASHING_PROGRAM = f"""#!/usr/bin/python3
import sys
print({CRASH_LINE!r}, file=sys.stderr, flush=True)
sys.exit(1)
"""

_SERVICE_UNIT = """[Unit]
Description=Velmora device service

[Service]
ExecStart=/opt/quarn-velmora/velmora

[Install]
WantedBy=multi-user.target
"""

_UPDATER_PROGRAM = """#!/bin/sh
echo "velmora-updater {version}: checked for updates"
"""

_UPDATER_UNIT = """[Unit]
Description=Velmora updater

[Service]
Type=oneshot
ExecStart=/opt/velmora-updater/velmora-updater
"""

_UPDATER_TIMER = """[Unit]
Description=Runs the Velmora updater now and then

[Timer]
OnBootSec=15min
OnUnitActiveSec=1h

[Install]
WantedBy=timers.target
"""


def tarball(files):
    """A gzip'd tar of (name, data, mode) members, flat, in the given order."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
        for name, data, mode in files:
            if isinstance(data, str):
                data = data.encode()
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(data), mode, int(time.time()) - 3600
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def velmora_files(version, behaviour="ok", startup_delay=1.0, native=False, answer_seconds=0,
                  give_up_after=0):
    """behaviour: "ok" or "starting" (the health answer), or "crash" (a line on
    stderr, exit status 1). native: `velmora` is an ELF binary (a copy of the
    Python interpreter running velmora-main.py), so that while it runs the
    kernel refuses to open it for writing (ETXTBSY). answer_seconds: each health
    answer trickles in over that long. give_up_after: the service exits with
    status 1 that many seconds after it started listening (0: never)."""
    if behaviour == "crash":
        program = _CRASHING_PROGRAM
    else:
        program = _SERVICE_PROGRAM.format(version=version, status=behaviour, port=HEALTH_PORT,
                                          startup_delay=startup_delay,
                                          answer_seconds=answer_seconds,
                                          give_up_after=give_up_after)
    unit = _SERVICE_UNIT
    files = [("velmora", program, 0o644)]
    if native:
        with open(os.path.realpath("/usr/bin/python3"), "rb") as f:
            files = [("velmora", f.read(), 0o644), ("velmora-main.py", program, 0o644)]
        unit = unit.replace("ExecStart=/opt/quarn-velmora/velmora",
                            "ExecStart=/opt/quarn-velmora/velmora /opt/quarn-velmora/velmora-main.py")
    return files + [("velmora.service", unit, 0o600),
                    ("velmora.version", version + "\n", 0o644)]


def velmora_package(version, behaviour="ok", startup_delay=1.0, native=False, **slowness):
    return tarball(velmora_files(version, behaviour, startup_delay, native, **slowness))


def updater_files(version):
    return [("velmora-updater", _UPDATER_PROGRAM.format(version=version), 0o644),
            ("velmora-updater.service", _UPDATER_UNIT, 0o644),
            ("velmora-updater.timer", _UPDATER_TIMER, 0o600),
            ("velmora-updater.version", version + "\n", 0o644)]


def updater_package(version):
    return tarball(updater_files(version))


def host_config(db_server):
    """The host product's configuration naming db_server as its database server."""
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <section name="network">
    <entry name="DBServer"><value>10.0.0.9</value></entry>
  </section>
  <section name="general">
    <entry name="SiteName"><value>North depot</value></entry>
    <entry name="DBServer"><value>{db_server}</value></entry>
  </section>
</configuration>
"""
