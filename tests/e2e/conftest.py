import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def pytest_addoption(parser):
    parser.addoption("--installer", default=os.environ.get("VELMORA_INSTALLER"),
                     help="path of the built velmora-installer")


@pytest.fixture(scope="session")
def installer(request):
    path = request.config.getoption("--installer")
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"no velmora-installer executable given (--installer): {path!r}")
    if os.geteuid() != 0:
        pytest.fail("the end-to-end sandbox needs root")
    return os.path.realpath(path)
