"""Whose socket answers the health endpoint: any account may listen on port 53411,
so a healthy answer counts only from root's socket, from the account the unit runs
as, or from a process of the unit. Each test has a device of its own."""

import time

import pytest

import packages
from device import Device
from installlog import Re, assert_log

BANNER = "INFO ===== Velmora Install/Update Started ====="
ELIGIBLE = ("INFO [System Check] System type is site-server or standalone "
            "(DBServer == 127.0.0.1).")
OPT = "/opt/quarn-velmora/"
SQUATTED = ("the answer came from 127.0.0.1:53411, whose listening socket belongs to "
            "account nobody (uid 65534), not to root or to velmora.service")
AS_NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

_SQUATTER = """
import http.server
class Ok(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"status":"ok"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 53411), Ok).serve_forever()
"""


@pytest.fixture
def device(installer):
    with Device(installer) as dev:
        dev.set_host_config(packages.host_config("127.0.0.1"))
        dev.add_cron_entry("velmora")
        yield dev


def wait_for_answer(device):
    deadline = time.monotonic() + 10
    while not device.probe_health().startswith("{"):
        assert time.monotonic() < deadline, "nothing answered on port 53411"
        time.sleep(0.05)


def test_squatter_on_the_port_is_no_healthy_service(device, tmp_path):
    # Another account's process holds the port before the install and answers "ok"
    # throughout; the installed service cannot bind the port and exits.
    device.sandbox.spawn([*AS_NOBODY, "/usr/bin/python3", "-c", _SQUATTER],
                         output=tmp_path / "squatter.out")
    wait_for_answer(device)
    device.publish("velmora", "2.3.0", packages.velmora_package("2.3.0", startup_delay=0))

    run = device.install()

    assert run.returncode == 2, run
    assert_log(run.log, [
        BANNER,
        ELIGIBLE,
        f"INFO [Health Check] Velmora not running or health check failed: {SQUATTED}",
        "INFO [S3] Checking for latest version at s3://velmora-releases/velmora/velmora.version",
        "INFO [S3] Latest version from S3: 2.3.0",
        "INFO [Version] No local version file found.",
        "INFO [S3] Downloading tarball s3://velmora-releases/velmora/velmora-2.3.0.tar.gz",
        Re(r"INFO \[Unpack\] Unpacked tarball to /tmp/\S+"),
        *(Re(r"INFO \[Unpack\] Copied \S+ to /opt/quarn-velmora/\S+") for _ in range(4)),
        f"INFO [Unpack] Set executable permission on {OPT}velmora",
        "INFO [Systemd] Service file /etc/systemd/system/velmora.service deployed.",
        "INFO [Systemd] Enabled and started 'velmora' service.",
        *(f"WARNING [Health Check] Attempt {n} failed: {SQUATTED}" for n in range(1, 6)),
        "ERROR [Health Check] FAILED after retries.",
        Re(r"ERROR \[ERROR LOGGED\] Install error logged to "
           r"/opt/quarn-velmora/install_error-\S+\.log"),
        "ERROR [FAILURE] Health check after update failed. See error log.",
    ])
    assert device.systemctl("is-active", "velmora") != "active"
    assert device.has_cron_entry("velmora")


@pytest.mark.parametrize("service", [
    "User=nobody\nExecStart=/opt/quarn-velmora/velmora",
    "ExecStart=" + " ".join(AS_NOBODY) + " /opt/quarn-velmora/velmora",
], ids=["the unit's account", "a process of the unit under another account"])
def test_service_of_the_unit_answers_for_itself(device, service):
    files = packages.velmora_files("2.3.0", startup_delay=0)
    files = [(name, data.replace("ExecStart=/opt/quarn-velmora/velmora", service), mode)
             if name == "velmora.service" else (name, data, mode) for name, data, mode in files]
    device.publish("velmora", "2.3.0", packages.tarball(files))

    run = device.install()

    assert run.returncode == 0, run
    assert run.log.rstrip("\n").endswith(
        "INFO [SUCCESS] velmora install/update to version 2.3.0 completed successfully."), run.log
    assert "belongs to account" not in run.log

    device.add_cron_entry("velmora")
    again = device.install()

    assert again.returncode == 0, again
    assert_log(again.log, [
        BANNER,
        ELIGIBLE,
        "INFO [Health Check] Velmora is already running and healthy.",
        Re(r"INFO \[Cleanup\] .+"),
        "INFO [EXIT] Velmora already running and healthy. Exiting.",
    ])
    assert not device.has_cron_entry("velmora")
