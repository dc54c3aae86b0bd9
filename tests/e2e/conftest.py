import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import pytest_options  # noqa: E402

ROOT_NEEDED = "the end-to-end sandbox needs root"


def pytest_addoption(parser):
    pytest_options.add_installer_option(parser)
    parser.addoption("--deb", default=os.environ.get("VELMORA_DEB"),
                     help="path of the built Debian package velmora-installer_*.deb")


installer = pytest_options.installer_fixture(ROOT_NEEDED)


@pytest.fixture(scope="session")
def deb(request):
    path = pytest_options.given_path(request, "--deb", "velmora-installer Debian package",
                                     os.path.isfile)
    pytest_options.require_root(ROOT_NEEDED)
    return path
