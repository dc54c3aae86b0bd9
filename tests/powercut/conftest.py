import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))


def pytest_addoption(parser):
    parser.addoption("--installer", default=os.environ.get("VELMORA_INSTALLER"),
                     help="path of the built velmora-installer")
    parser.addoption("--shim", default=os.environ.get("VELMORA_NOSYNC_SHIM"),
                     help="path of the built libvelmora_nosync_shim.so")
    parser.addoption("--full", action="store_true",
                     help="install over every distinct crash state, not a sample")


@pytest.fixture(scope="session")
def installer(request):
    path = request.config.getoption("--installer")
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"no velmora-installer executable given (--installer): {path!r}")
    if os.geteuid() != 0:
        pytest.fail("the power-cut check needs root (the end-to-end sandbox)")
    return os.path.realpath(path)


@pytest.fixture(scope="session")
def shim(request):
    path = request.config.getoption("--shim")
    if not path or not os.path.isfile(path):
        pytest.fail(f"no sync-dropping shim given (--shim): {path!r}")
    return os.path.realpath(path)


@pytest.fixture(scope="session")
def full(request):
    return request.config.getoption("--full")
