"""Packages at the edges of gzip and tar, each first judged by gzip -t and tar -xzf
on the host: a run installs what tar unpacks and refuses what tar refuses, and a
refused package leaves the installed release as it was. One device, in file
order: 2.3.0 installed, refused packages of 2.4.0, then an accepted one."""

import gzip
import io
import subprocess
import tarfile

import pytest

import packages
from device import Device
from installlog import Detailed, Re, assert_log

OPT = "/opt/quarn-velmora/"
SUCCESS = "INFO [SUCCESS] velmora install/update to version {} completed successfully."


def plain_tar(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data, mode in files:
            data = data.encode() if isinstance(data, str) else data
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def without_end_blocks(tar):
    end = len(tar.rstrip(b"\0"))
    return tar[:(end + 511) // 512 * 512]


def with_inner_crc_flipped(gz):
    damaged = bytearray(gz)
    damaged[-8] ^= 1
    return bytes(damaged)


def files(version):
    # A service larger than a tar block per file, so that tar reads past the header.
    return packages.velmora_files(version, startup_delay=0) + [("data.bin", "x" * 5000, 0o644)]


REFUSED = {
    "gzip twice": lambda: gzip.compress(packages.tarball(files("2.4.0"))),
    "gzip twice, inner CRC-32 wrong": lambda: gzip.compress(
        with_inner_crc_flipped(packages.tarball(files("2.4.0")))),
    "garbage after the last member": lambda: packages.tarball(files("2.4.0")) + b"garbage",
    "a gzip magic cut after the last member": lambda: packages.tarball(files("2.4.0")) + b"\x1f\x8b",
}


def tar_accepts(tmp_path, data):
    """What gzip -t and tar -xzf say of the package."""
    path = tmp_path / "package.tar.gz"
    path.write_bytes(data)
    out = tmp_path / "out"
    out.mkdir(exist_ok=True)
    gzip_ok = subprocess.run(["gzip", "-t", str(path)], capture_output=True).returncode == 0
    tar_ok = subprocess.run(["tar", "-xzf", str(path), "-C", str(out)],
                            capture_output=True).returncode == 0
    return gzip_ok, tar_ok


@pytest.fixture(scope="module")
def device(installer):
    with Device(installer) as dev:
        dev.set_host_config(packages.host_config("127.0.0.1"))
        dev.add_cron_entry("velmora")
        dev.publish("velmora", "2.3.0", packages.tarball(files("2.3.0")))
        run = dev.install()
        assert run.returncode == 0 and SUCCESS.format("2.3.0") in run.log, run
        yield dev


def installed(device):
    return {name: device.sandbox.read_text(OPT + name)
            for name in ("velmora", "velmora.service", "velmora.version")}


@pytest.mark.parametrize("name", REFUSED)
def test_refused_package_leaves_the_release_in_place(device, tmp_path, name):
    package = REFUSED[name]()
    gzip_ok, tar_ok = tar_accepts(tmp_path, package)
    assert not tar_ok, "tar -xzf unpacks it"
    assert gzip_ok == name.startswith("gzip twice")
    device.sandbox.check(["systemctl", "stop", "velmora"])
    before = installed(device)
    device.add_cron_entry("velmora")
    device.publish("velmora", "2.4.0", package)

    run = device.install()

    assert run.returncode == 2, run
    assert_log(run.log, [
        "INFO ===== Velmora Install/Update Started =====",
        Re(r"INFO \[System Check\] .+"),
        Re(r"INFO \[Health Check\] Velmora not running or health check failed: .+"),
        Re(r"INFO \[S3\] Checking .+"),
        "INFO [S3] Latest version from S3: 2.4.0",
        "INFO [Version] Local version: 2.3.0",
        Re(r"INFO \[S3\] Downloading tarball .+"),
        Detailed(Re(r"ERROR \[EXCEPTION\] Install failed with exception: .+"), "Archive"),
        Re(r"ERROR \[ERROR LOGGED\] .+"),
    ])
    assert installed(device) == before
    assert "package-2.4.0.tar.gz" not in device.listdir(OPT)
    assert device.has_cron_entry("velmora")


def test_tar_without_end_blocks_in_a_whole_gzip_stream_is_installed(device, tmp_path):
    package = gzip.compress(without_end_blocks(plain_tar(files("2.5.0"))))
    assert tar_accepts(tmp_path, package) == (True, True)
    device.sandbox.check(["systemctl", "stop", "velmora"])
    device.add_cron_entry("velmora")
    device.publish("velmora", "2.5.0", package)

    run = device.install()

    assert run.returncode == 0, run
    assert SUCCESS.format("2.5.0") in run.log, run.log
    assert device.sandbox.read_text(OPT + "velmora.version") == "2.5.0\n"
    assert not device.has_cron_entry("velmora")
