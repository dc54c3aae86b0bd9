"""One traced install in the end-to-end sandbox, the crash states it allows,
their invariants, and installing again over each of them."""

import os
import signal
import time

import packages
from device import CRON, Device
from model import Model, ModelError, read_tree
import syscall_trace

ROOTS = ["/opt", "/etc/systemd/system", "/etc/cron.d"]
INSTALL_DIR = {"velmora": "/opt/quarn-velmora", "velmora-updater": "/opt/velmora-updater"}
UNITS = {"velmora": ["velmora.service"],
         "velmora-updater": ["velmora-updater.service", "velmora-updater.timer"]}
ENABLED = {"velmora": "velmora.service", "velmora-updater": "velmora-updater.timer"}
# The service answers as soon as it starts: the health attempts cost no waiting
# beyond the first pause.
PACKAGE = {"velmora": lambda version: packages.velmora_package(version, startup_delay=0),
           "velmora-updater": packages.updater_package}
OWN_PREFIX = ".velmora-installer."
TEMP_MARKER = "velmora-installer-tmp"
HOST_CONFIG_DIR = "/opt/quarn2"
INSTALLER_TRACE, PID1_TRACE = "/var/tmp/powercut.installer", "/var/tmp/powercut.pid1"


def ignored(path):
    """Paths no check reads: logs, reports, the run lock, the failure streak, the
    host product's configuration."""
    name = os.path.basename(path)
    return (path == HOST_CONFIG_DIR or path.startswith(HOST_CONFIG_DIR + "/")
            or name == "install.log" or name.startswith("install_error-")
            or name.endswith(".lock") or name == ".velmora-installer.failure-streak")


def record_path(target):
    return f"{INSTALL_DIR[target]}/{OWN_PREFIX}{target}.installing"


def version_path(target):
    return f"{INSTALL_DIR[target]}/{target}.version"


class Scene:
    """A device ready for the traced run of `target`: an old release installed
    when `old` is given (its service stopped, as a failed one would be), the
    new release published, both cron entries in place."""

    def __init__(self, installer, target, old, new, env=None):
        self.installer, self.target, self.old, self.new = installer, target, old, new
        self.env = env or {}
        # The same bytes for every device: the archive itself is kept as a file.
        self.packages = {v: PACKAGE[target](v) for v in filter(None, [old, new])}

    def prepare(self, device):
        device.set_host_config(packages.host_config("127.0.0.1"))
        for t in CRON:
            device.add_cron_entry(t)
        if self.old:
            device.publish(self.target, self.old, self.packages[self.old])
            run = device.install(f"--target={self.target}", log=self.target)
            assert run.returncode == 0, run
            device.add_cron_entry(self.target)
            device.systemctl("stop", ENABLED[self.target])
        device.publish(self.target, self.new, self.packages[self.new])


class Traced:
    """The outcome of one traced run: before/after trees and the replayed model."""

    def __init__(self, scene, model, before, after, calls, returncode):
        self.scene, self.model, self.before, self.after = scene, model, before, after
        self.calls, self.returncode = calls, returncode
        target = scene.target
        inst = INSTALL_DIR[target]
        self.product = set()
        for path in set(before) | set(after):
            entry = after.get(path) or before.get(path)
            if entry[0] == "d" or ignored(path) or TEMP_MARKER in path:
                continue
            name = os.path.basename(path)
            if os.path.dirname(path) == inst and not name.startswith(OWN_PREFIX):
                self.product.add(path)
            elif path.startswith("/etc/systemd/system/") and name in UNITS[target]:
                self.product.add(path)
        self.cron = CRON[target]

    def _conv(self, entry):
        if entry is None or entry[0] != "f":
            return entry
        return ("f", self.model._blob(entry[1]), entry[2])

    def classify(self, state, path):
        got, old, new = state.get(path), self._conv(self.before.get(path)), \
            self._conv(self.after.get(path))
        if got == new:
            return "new"
        if got == old:
            return "old"
        return "other"

    def violations(self, state):
        """What an invariant finds wrong in one crash state."""
        found = []
        classes = {p: self.classify(state, p) for p in self.product}
        for path, cls in sorted(classes.items()):
            if cls == "other":
                found.append(f"{path} is neither the old nor the new one: {state.get(path)}")
        record = record_path(self.scene.target) in state
        version = version_path(self.scene.target)
        stale = sorted(p for p, c in classes.items() if c != "new")
        if classes.get(version) == "new" and stale and not record:
            found.append(f"the version file is new but {stale} not, and no install record")
        if self.cron in self.before and self.cron not in state and (stale or record):
            found.append(f"the cron entry is gone but {stale or 'the record'} not new")
        return found

    def signature(self, state):
        """What decides the next run: each product path old/new/other, the record,
        the cron entry, temporary files."""
        return (tuple(sorted((p, self.classify(state, p)) for p in self.product)),
                state.get(record_path(self.scene.target)),
                self.cron in state,
                tuple(sorted(os.path.dirname(p) for p in state if TEMP_MARKER in p)))


def _wait_for_text(path, text, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                if text in f.read():
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {text!r} in {path}")


def trace_install(scene):
    """Runs the scene's install under strace, systemd (PID 1) traced as well,
    and replays the merged trace; the replay must reproduce the after-trees."""
    with Device(scene.installer) as device:
        scene.prepare(device)
        sandbox = device.sandbox
        root = sandbox.path("/")
        before = read_tree(root, ROOTS)
        # systemd itself creates the enable links and reads the units.
        out = os.path.join(sandbox.hostdir, "strace-pid1.out")
        argv = syscall_trace.strace_argv(PID1_TRACE)
        argv.remove("-qq")
        tracer = sandbox.spawn([*argv, "-p", "1"], out)
        _wait_for_text(out, "attached")
        try:
            run = device.install(f"--target={scene.target}", log=scene.target,
                                 via=syscall_trace.strace_argv(INSTALLER_TRACE), env=scene.env)
        finally:
            os.killpg(tracer.pid, signal.SIGINT)
            tracer.wait(timeout=30)
        after = read_tree(root, ROOTS)
        with open(sandbox.path(INSTALLER_TRACE)) as f:
            installer_calls = syscall_trace.parse(f.read(), "installer")
        with open(sandbox.path(PID1_TRACE)) as f:
            pid1_calls = syscall_trace.parse(f.read(), "systemd")
    calls = syscall_trace.merge(installer_calls, pid1_calls)
    model = Model(before, ROOTS, ignored)
    model.replay(calls)
    replayed = model.current_tree()
    if replayed != after:
        diff = [p for p in sorted(set(replayed) | set(after)) if replayed.get(p) != after.get(p)]
        raise ModelError("the replay does not reproduce the trees after the run: " +
                         ", ".join(f"{p}: model {_short(replayed.get(p))} disk "
                                   f"{_short(after.get(p))}" for p in diff))
    return Traced(scene, model, before, after, calls, run.returncode)


def _short(entry):
    if entry and entry[0] == "f":
        return ("f", entry[1][:40], oct(entry[2]))
    return entry


def write_state(device, traced, state):
    """Lays one crash state into a fresh device, as the disk after the reboot."""
    sandbox = device.sandbox
    for path in sorted(state):
        entry = state[path]
        if path in ROOTS:
            continue
        host = sandbox.path(path, follow_last=False)
        if entry[0] == "d":
            os.makedirs(host, exist_ok=True)
            os.chmod(host, entry[1])
        elif entry[0] == "l":
            os.symlink(entry[1], host)
        else:
            with open(host, "wb") as f:
                f.write(traced.model.blobs[entry[1]])
            os.chmod(host, entry[2])


def install_over(traced, state):
    """Boots a fresh device with `state` on its disk, runs the installer once and
    returns what is wrong with the outcome (empty when it is right)."""
    scene = traced.scene
    target = scene.target
    with Device(scene.installer) as device:
        device.set_host_config(packages.host_config("127.0.0.1"))
        write_state(device, traced, state)
        # The disk after a reboot: systemd reads the units anew. Nothing is
        # started, as in the traced run, whose service was down.
        device.sandbox.check(["systemctl", "daemon-reload"])
        for version in filter(None, [scene.old, scene.new]):
            device.publish(target, version, scene.packages[version])
        device.created[target] = [p for p in state if TEMP_MARKER in p]
        run = device.install(f"--target={target}", log=target)
        now = read_tree(device.sandbox.path("/"), ROOTS)
        result = {p: traced._conv(e) for p, e in now.items()}
        problems = []
        if run.returncode == 0:
            stale = sorted(p for p in traced.product if traced.classify(result, p) != "new")
            if stale:
                problems.append(f"finished (status 0) with {stale} not new")
            if record_path(target) in result:
                problems.append("finished with the install record still there")
            enabled = device.systemctl("is-enabled", ENABLED[target])
            if enabled != "enabled":
                problems.append(f"finished with {ENABLED[target]} {enabled}")
        elif not device.has_cron_entry(target):
            problems.append(f"failed (status {run.returncode}) without its cron entry")
        if problems:
            problems.append("run log:\n" + run.log)
        return problems
