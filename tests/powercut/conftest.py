import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import pytest_options  # noqa: E402


def pytest_addoption(parser):
    pytest_options.add_installer_option(parser)
    parser.addoption("--shim", default=os.environ.get("VELMORA_NOSYNC_SHIM"),
                     help="path of the built libvelmora_nosync_shim.so")
    parser.addoption("--full", action="store_true",
                     help="install over every distinct crash state, not a sample")


installer = pytest_options.installer_fixture(
    "the power-cut check needs root (the end-to-end sandbox)")


@pytest.fixture(scope="session")
def shim(request):
    return pytest_options.given_path(request, "--shim", "sync-dropping shim", os.path.isfile)


@pytest.fixture(scope="session")
def full(request):
    return request.config.getoption("--full")
