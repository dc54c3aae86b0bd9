"""Options and session fixtures of the pytest suites that run the built installer
as root in the end-to-end sandbox (tests/e2e, tests/powercut)."""

import os

import pytest


def add_installer_option(parser):
    parser.addoption("--installer", default=os.environ.get("VELMORA_INSTALLER"),
                     help="path of the built velmora-installer")


def given_path(request, option, what, usable):
    """The path the option `option` names, made absolute; fails the session when it
    is not `usable`."""
    path = request.config.getoption(option)
    if not path or not usable(path):
        pytest.fail(f"no {what} given ({option}): {path!r}")
    return os.path.realpath(path)


def require_root(why):
    if os.geteuid() != 0:
        pytest.fail(why)


def installer_fixture(why_root):
    """The session fixture `installer`: the built installer's path, run as root."""
    @pytest.fixture(scope="session", name="installer")
    def installer(request):
        path = given_path(request, "--installer", "velmora-installer executable",
                          lambda p: os.access(p, os.X_OK))
        require_root(why_root)
        return path
    return installer
