"""`velmora-installer --check` on one device: a healthy setup and five broken
ones. Each prints its findings and a verdict, exits 0 when a run could proceed
and 2 when not, and writes nothing (the write set of every run is empty)."""

import os

import pytest

import packages
from device import Device
from installlog import Re
from peers import HERE, _wait_for

KEY = "s3://velmora-releases/velmora/velmora.version"
SKEWED_S3, PROXY_407 = 9101, 9102


@pytest.fixture(scope="module")
def device(installer):
    with Device(installer) as dev:
        dev.set_host_config(packages.host_config("127.0.0.1"))
        dev.add_cron_entry("velmora")
        dev.publish("velmora", "2.3.0", packages.velmora_package("2.3.0"))
        for mode, port in (("skewed-s3", SKEWED_S3), ("proxy-407", PROXY_407)):
            out = os.path.join(dev.sandbox.hostdir, mode + ".out")
            proc = dev.sandbox.spawn(["/usr/bin/python3", os.path.join(HERE, "odd_peers.py"),
                                      mode, str(port)], out)
            _wait_for(out, "listening", proc, mode)
        yield dev


def lines_match(text, expected):
    lines = text.splitlines()
    assert len(lines) == len(expected), text
    for line, want in zip(lines, expected):
        if isinstance(want, Re):
            assert want.pattern.fullmatch(line), (line, text)
        else:
            assert line == want, text


NO_CREDENTIALS = {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None,
                  "AWS_EC2_METADATA_DISABLED": "true"}
HEAD = ["target: velmora", "eligibility: eligible",
        "health: http://127.0.0.1:53411/health does not answer healthy"]
LOCAL = "local version: none (/opt/quarn-velmora/velmora.version)"
UNREAD = Re(rf"latest version: cannot be read from {KEY}: .+")
CLOCK = Re(r"clock: local \S+ \S+ UTC, S3 \S+ \S+ UTC \((0|1) s (ahead of|behind) S3\)")
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"


def settings(endpoint, proxy="none"):
    return ["credentials: environment variables", "region: us-east-1 (from AWS_REGION)",
            f"endpoint: {endpoint} ({endpoint}/velmora-releases/velmora/velmora.version)",
            f"proxy: {proxy}"]


# environment changes, object removed for the scene, status, the lines after HEAD
SCENES = {
    "healthy": ({}, None, 0, [
        *settings("http://127.0.0.1:9000"), CLOCK, f"latest version: 2.3.0 ({KEY})", LOCAL,
        "verdict: a run would install version 2.3.0"]),
    "no-credentials": (NO_CREDENTIALS, None, 2, [
        "credentials: none usable", LOCAL,
        "verdict: a run would fail: no credentials found; tried environment variables (not "
        "set), web identity (not configured), profile \"default\" of /nonexistent/aws-credentials"
        " and /nonexistent/aws-config (no credentials), container credentials (not configured), "
        "EC2 instance metadata (disabled by AWS_EC2_METADATA_DISABLED). Cron passes no AWS_* "
        "variable of a login shell: put the keys in /root/.aws/credentials (mode 0600)"]),
    "wrong-clock": ({"AWS_ENDPOINT_URL": f"http://127.0.0.1:{SKEWED_S3}"}, None, 2, [
        *settings(f"http://127.0.0.1:{SKEWED_S3}"),
        Re(rf"clock: local {STAMP}, S3 {STAMP} \(72\d\d s ahead of S3\)"), UNREAD, LOCAL,
        Re(rf"verdict: a run would fail: the local clock \({STAMP}\) is 72\d\d s ahead of S3's "
           rf"\({STAMP}\); S3 refuses requests more than 15 minutes off: check NTP "
           r"\(timedatectl status\)")]),
    "https-to-plain-http": ({"AWS_ENDPOINT_URL": "https://127.0.0.1:9000"}, None, 2, [
        *settings("https://127.0.0.1:9000"),
        "clock: no Date from the S3 endpoint to compare with", UNREAD, LOCAL,
        Re(rf"verdict: a run would fail: GetObject {KEY}: SSL connect error: .*wrong version "
           r"number \(127\.0\.0\.1:9000 answers plain HTTP, not TLS: write the endpoint as "
           r"http://127\.0\.0\.1:9000 in endpoint_url or AWS_ENDPOINT_URL, or turn TLS on there\)")]),
    "proxy-407": ({"HTTP_PROXY": f"http://127.0.0.1:{PROXY_407}"}, None, 2, [
        *settings("http://127.0.0.1:9000", f"http://127.0.0.1:{PROXY_407}"),
        "clock: no Date from the S3 endpoint to compare with", UNREAD, LOCAL,
        f"verdict: a run would fail: GetObject {KEY}: 407 (the proxy http://127.0.0.1:{PROXY_407}"
        " wants credentials (407 Proxy Authentication Required): give them in the proxy URL, "
        f"HTTPS_PROXY=http://USER:PASSWORD@127.0.0.1:{PROXY_407}, or have the proxy let this "
        "device through)"]),
    "missing-release": ({}, "velmora/velmora.version", 2, [
        *settings("http://127.0.0.1:9000"), CLOCK, UNREAD, LOCAL,
        f"verdict: a run would fail: GetObject {KEY}: 404 NoSuchKey: The specified key does not "
        "exist."]),
}


@pytest.mark.parametrize("scene", list(SCENES))
def test_check_prints_its_findings_and_writes_nothing(device, scene):
    env, deleted, status, lines = SCENES[scene]
    if deleted:
        device.s3.delete(deleted)
    try:
        run = device.install("--check", env=env)  # proves an empty write set
    finally:
        if deleted:
            device.s3.put(deleted, "2.3.0\n")

    assert run.returncode == status, run
    # The last finding before the verdict: no install record on this device.
    lines_match(run.stdout, HEAD + lines[:-1] + ["install record: none"] + lines[-1:])
    assert run.stderr == "", run
    assert run.log == "" and device.listdir("/opt") == ["quarn2"]
    assert device.has_cron_entry("velmora")


def test_check_verdicts_follow_the_runs_gates(device):
    # Not eligible: a run would stop at its first gate, which is no failure.
    device.set_host_config(packages.host_config("localhost"))
    try:
        run = device.install("--check", "--target=velmora")
    finally:
        device.set_host_config(packages.host_config("127.0.0.1"))
    assert run.returncode == 0, run
    assert run.stdout.splitlines()[1].startswith("eligibility: not eligible: ")
    assert run.stdout.splitlines()[-1] == ("verdict: a run would stop at once: the device is "
                                           "not eligible; the cron entry stays")
    # Up to date: a local version equal to the latest and no unfinished install.
    device.sandbox.write_file("/opt/quarn-velmora/velmora.version", "2.3.0\n")
    try:
        run = device.install("--check")
    finally:
        device.sandbox.check(["rm", "-rf", "/opt/quarn-velmora"])
    assert run.returncode == 0, run
    assert run.stdout.splitlines()[-1] == ("verdict: a run would find version 2.3.0 up to date "
                                           "and remove the cron entry")
