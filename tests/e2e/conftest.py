import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def pytest_addoption(parser):
    parser.addoption("--installer", default=os.environ.get("VELMORA_INSTALLER"),
                     help="path of the built velmora-installer")
    parser.addoption("--deb", default=os.environ.get("VELMORA_DEB"),
                     help="path of the built Debian package velmora-installer_*.deb")


@pytest.fixture(scope="session")
def installer(request):
    path = request.config.getoption("--installer")
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"no velmora-installer executable given (--installer): {path!r}")
    if os.geteuid() != 0:
        pytest.fail("the end-to-end sandbox needs root")
    return os.path.realpath(path)


@pytest.fixture(scope="session")
def deb(request):
    path = request.config.getoption("--deb")
    if not path or not os.path.isfile(path):
        pytest.fail(f"no velmora-installer Debian package given (--deb): {path!r}")
    if os.geteuid() != 0:
        pytest.fail("the end-to-end sandbox needs root")
    return os.path.realpath(path)
