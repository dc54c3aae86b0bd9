"""A throwaway device: a real systemd as PID 1 of private pid, mount, cgroup, uts,
ipc and net namespaces, with private tmpfs over the trees the installer writes.

Commands run inside with nsenter (run, spawn); files are reached through
/proc/PID1/root with every symlink resolved inside the sandbox (path).
Teardown kills PID 1, which takes every process of the namespace with it, and
removes the sandbox's cgroup; nothing was mounted in the host's namespace.
"""

import itertools
import os
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INIT_SCRIPT = os.path.join(HERE, "sandbox_init.sh")
CLEAN_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
_ids = itertools.count()


class SandboxError(RuntimeError):
    pass


def _cgroup2_mount():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            pre, _, post = line.partition(" - ")
            if post.split()[0] == "cgroup2":
                return pre.split()[4]
    raise SandboxError("no cgroup2 hierarchy mounted")


def _own_cgroup():
    with open("/proc/self/cgroup") as f:
        for line in f:
            if line.startswith("0::"):
                return line[3:].strip()
    raise SandboxError("not in a cgroup2 hierarchy")


def _stat_fields(pid):
    """Fields of /proc/PID/stat after the command name (state is [0], ppid [1])."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rpartition(")")[2].split()


def _child_of(ppid):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(_stat_fields(entry)[1]) == ppid:
                    return int(entry)
            except (OSError, IndexError):
                continue
    return None


def _populated(cgroup):
    with open(os.path.join(cgroup, "cgroup.events")) as f:
        return "populated 1" in f.read()


def _remove_cgroup_tree(cgroup):
    for dirpath, _, _ in sorted(os.walk(cgroup), key=lambda w: -w[0].count("/")):
        os.rmdir(dirpath)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def remove_stale_host_dirs():
    """Removes the host-side directories of harness processes that died."""
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        parts = name.split("-")
        if (len(parts) == 4 and name.startswith("velmora-sandbox-") and parts[2].isdigit()
                and not _pid_alive(int(parts[2]))):
            subprocess.run(["rm", "-rf", "--one-file-system", os.path.join(tmp, name)])


def remove_stale_cgroups(parent):
    """Removes empty sandbox cgroups left by harness processes that died."""
    for name in os.listdir(parent):
        parts = name.split("-")
        if len(parts) != 3 or parts[0] != "sandbox" or not parts[1].isdigit():
            continue
        path = os.path.join(parent, name)
        if _pid_alive(int(parts[1])) or _populated(path):
            continue
        try:
            _remove_cgroup_tree(path)
        except OSError:
            pass


class Result:
    def __init__(self, argv, returncode, stdout, stderr):
        self.argv, self.returncode, self.stdout, self.stderr = argv, returncode, stdout, stderr

    def __repr__(self):
        return (f"Result({self.argv!r}, rc={self.returncode}, "
                f"stdout={self.stdout!r}, stderr={self.stderr!r})")


class Sandbox:
    """Context manager: boots on enter, tears down on exit.

    expose: host paths that must stay visible (read-only) inside, even when they
    lie under a tree that the sandbox covers with a tmpfs (/tmp, /opt, ...).
    writable_system: /usr, /var and /etc are copy-on-write overlays and /root a
    tmpfs, so that dpkg can install packages inside.
    """

    def __init__(self, expose=(), boot_timeout=20.0, writable_system=False):
        self.expose = [os.path.realpath(p) for p in expose]
        self.writable_system = writable_system
        self.boot_timeout = boot_timeout
        self.pid1 = None
        self._launcher = None
        self._spawned = []
        self.cgroup = None
        self.hostdir = None

    # ----- life cycle -----

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        parent = os.path.join(_cgroup2_mount(), _own_cgroup().lstrip("/"))
        remove_stale_cgroups(parent)
        remove_stale_host_dirs()
        self.cgroup = os.path.join(parent, f"sandbox-{os.getpid()}-{next(_ids)}")
        os.mkdir(self.cgroup)
        self.hostdir = tempfile.mkdtemp(prefix=f"velmora-sandbox-{os.getpid()}-")
        self.boot_log = os.path.join(self.hostdir, "boot.log")
        with open(self.boot_log, "wb") as log:
            # The launcher joins the dedicated cgroup before unshare, so the new
            # cgroup namespace is rooted there. pdeathsig kills unshare when this
            # thread dies, and --kill-child then kills PID 1.
            self._launcher = subprocess.Popen(
                ["setpriv", "--pdeathsig", "KILL", "--",
                 "sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', self.cgroup,
                 "unshare", "--pid", "--fork", "--kill-child=SIGKILL", "--mount",
                 "--mount-proc", "--propagation", "private", "--cgroup", "--uts",
                 "--ipc", "--net", "--", "/bin/bash", INIT_SCRIPT, *self.expose],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                env={**os.environ,
                     "SANDBOX_WRITABLE_SYSTEM": "1" if self.writable_system else "0"},
                start_new_session=True)
        self._wait_for_boot()

    def _wait_for_boot(self):
        deadline = time.monotonic() + self.boot_timeout
        while self.pid1 is None:
            self._check_launcher()
            self.pid1 = _child_of(self._launcher.pid)
            self._pause(deadline, "PID 1 to appear")
        # Until the boot script exec's systemd, /proc/PID1/root/run may still be
        # the host's /run.
        while not self._systemd_listening():
            self._check_launcher()
            self._pause(deadline, "systemd's private socket")
        state = self.run(["systemctl", "is-system-running", "--wait"],
                         timeout=max(1.0, deadline - time.monotonic()))
        if state.stdout.strip() != "running":
            failed = self.run(["systemctl", "--failed", "--no-legend"]).stdout
            raise SandboxError(f"sandbox state {state.stdout.strip()!r}; failed units: {failed}")

    def _systemd_listening(self):
        try:
            with open(f"/proc/{self.pid1}/comm") as f:
                if f.read().strip() != "systemd":
                    return False
        except OSError:
            return False
        return os.path.exists(f"/proc/{self.pid1}/root/run/systemd/private")

    def _check_launcher(self):
        if self._launcher.poll() is not None:
            with open(self.boot_log, errors="replace") as f:
                raise SandboxError(f"sandbox did not boot:\n{f.read()}")

    @staticmethod
    def _pause(deadline, what):
        if time.monotonic() > deadline:
            raise SandboxError(f"timed out waiting for {what}")
        time.sleep(0.01)

    def stop(self):
        if self._launcher is not None:
            # PID 1 is killed by its PID, and only while it is still the child of
            # our unshare (a dead PID could have been reused).
            if self.pid1 is not None and _child_of(self._launcher.pid) == self.pid1:
                try:
                    os.kill(self.pid1, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            elif self._launcher.poll() is None:
                os.killpg(self._launcher.pid, signal.SIGKILL)
            self._launcher.wait(timeout=30)
            self._launcher = None
        for proc in self._spawned:
            proc.wait(timeout=30)
        self._spawned = []
        if self.cgroup is not None and os.path.isdir(self.cgroup):
            deadline = time.monotonic() + 10
            while _populated(self.cgroup) and time.monotonic() < deadline:
                time.sleep(0.01)
            _remove_cgroup_tree(self.cgroup)
        self.cgroup = None
        if self.hostdir is not None:
            subprocess.run(["rm", "-rf", "--one-file-system", self.hostdir], check=True)
            self.hostdir = None
        self.pid1 = None

    # ----- entering -----

    def _nsenter_argv(self, argv, cwd):
        leaf = os.path.join(self.cgroup, "harness")
        os.makedirs(leaf, exist_ok=True)
        # nsenter opens the --wd directory before it enters the namespaces: a
        # plain path would name the host's directory, so it is reached through
        # PID 1's root.
        return ["sh", "-c", 'echo $$ > "$0" && exec "$@"', os.path.join(leaf, "cgroup.procs"),
                "nsenter", f"--target={self.pid1}", "--mount", "--uts", "--ipc", "--net",
                "--pid", "--cgroup", f"--wd={self.path(cwd)}", "--", *argv]

    @staticmethod
    def _env(env):
        clean = {"PATH": CLEAN_PATH, "LANG": "C.UTF-8", "HOME": "/root"}
        clean.update(env or {})
        return clean

    def run(self, argv, env=None, input=None, timeout=60.0, cwd="/"):
        """Runs argv inside and waits; on timeout the whole process group dies."""
        proc = subprocess.Popen(
            self._nsenter_argv(argv, cwd), env=self._env(env),
            stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
        return Result(argv, proc.returncode, out.decode(errors="replace"),
                      err.decode(errors="replace"))

    def check(self, argv, **kwargs):
        """Runs argv inside and fails unless it exits with status 0."""
        result = self.run(argv, **kwargs)
        if result.returncode != 0:
            raise SandboxError(f"command failed inside the sandbox: {result}")
        return result

    def spawn(self, argv, output, env=None, cwd="/"):
        """Starts argv inside in the background, its output going to the host file
        output. It dies with the sandbox."""
        with open(output, "ab") as out:
            proc = subprocess.Popen(self._nsenter_argv(argv, cwd), env=self._env(env),
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self._spawned.append(proc)
        return proc

    # ----- files -----

    def path(self, inside, follow_last=True):
        """The host path of a path inside the sandbox. Every symlink is resolved
        here, absolute targets against the sandbox root and '..' clamped at it,
        so that a host process never follows a link out of the sandbox."""
        root = f"/proc/{self.pid1}/root"
        done = []
        todo = [c for c in inside.split("/") if c]
        links = 0
        while todo:
            comp = todo.pop(0)
            if comp == ".":
                continue
            if comp == "..":
                if done:
                    done.pop()
                continue
            here = root + "/" + "/".join(done + [comp])
            if os.path.islink(here) and (todo or follow_last):
                links += 1
                if links > 40:
                    raise SandboxError(f"too many symbolic links in {inside}")
                target = os.readlink(here)
                if target.startswith("/"):
                    done = []
                todo = [c for c in target.split("/") if c] + todo
                continue
            done.append(comp)
        return root + "/" + "/".join(done)

    def read_text(self, inside):
        with open(self.path(inside)) as f:
            return f.read()

    def write_file(self, inside, data, mode=0o644):
        """Writes a file inside the sandbox (its parents are created)."""
        if isinstance(data, str):
            data = data.encode()
        self.check(["mkdir", "-p", os.path.dirname(inside)])
        host = self.path(inside)
        with open(host, "wb") as f:
            f.write(data)
        os.chmod(host, mode)
