"""The write set of whole runs: what a run changed that it does not own.

Before and after each run the harness snapshots, for every file and directory
under the watched trees: type, mode, owner, mtime and content (SHA-256 of a
regular file, a link's target, a device's number). ctime is left out on
purpose: it cannot be set back, it moves on changes that leave everything an
operator sees as it was (a chown or chmod to the same value, a link count),
and every change that matters already shows in content, mode, owner or mtime.
atime moves on every read.

Watched trees (paths inside the device): the directory the run was started
from, TMPDIR, /dev/null, /etc, /run and /opt. What a run of a target owns is
the table OWNED below (the only place to adjust it); what it may create and
remove again, but must not find and touch, is TRANSIENT. A path that an
earlier run of the same target created in the same scenario (a killed run's
leftovers) is owned by the later runs of that target. Directories above a
changed path that is allowed may be created, or change their mtime only.
IGNORED lists what belongs to the device's own systemd, never to a run.

Used two ways:
  * tests/e2e imports it: `snapshot(root)` with root = /proc/PID1/root, then
    `check(before, after, targets, ...)`, which returns the readable diff;
    `populate(root)` lays out the scene (START and others' files).
  * tests/support/device_scenario.sh calls it inside the device's namespaces:
      writeset.py populate                          fills /root, /tmp and /run
      writeset.py begin STATE NAME TARGET-ARGS...   before run NAME starts
      writeset.py end STATE NAME                    after it ended; writes
                                                    STATE/NAME.diff ("" = clean)
    with WRITESET_START (start directory), WRITESET_TMPDIR and
    WRITESET_PACKAGES (a directory holding TARGET/*.tar.gz) in the environment.
"""

import fnmatch
import hashlib
import io
import json
import os
import stat
import sys
import tarfile

TARGETS = {
    "velmora": {"install_dir": "/opt/quarn-velmora", "units": ["velmora.service"]},
    "velmora-updater": {"install_dir": "/opt/velmora-updater",
                        "units": ["velmora-updater.service", "velmora-updater.timer"]},
}

# Patterns are per path component (fnmatch); a matching path owns its subtree.
# {dir}: the target's install directory, {target}: its name, {tmp}: TMPDIR,
# {member}: each top-level name in the target's packages, {unit}: each unit file.
OWNED = [
    "{dir}/install.log",
    "{dir}/install_error-*.log",
    "{dir}/.velmora-installer.failure-streak",  # names the first report of a failure streak
    "{dir}/package-*.tar.gz",
    "{dir}/{member}",
    "/etc/systemd/system/{unit}",
    "/etc/systemd/system/*.wants/{unit}",  # systemctl enable's link
    "/etc/cron.d/install-{target}-cron",
    # The run lock and the install-in-progress record.
    "{dir}/.velmora-installer.{target}.lock",
    "{dir}/.velmora-installer.{target}.installing",
    # The partial download kept for the next run, and its state.
    "{dir}/.velmora-installer.{target}.partial",
    "{dir}/.velmora-installer.{target}.partial-state",
]
TRANSIENT = [
    "{dir}/.{member}.*",  # the temporary file of a copy
    "{dir}/velmora-installer-tmp.{target}.*",  # the staging directory of an install
    "{dir}/.package-*.tar.gz.*",
    "{dir}/..velmora-installer.{target}.installing.*",  # the record's temporary file
    "{dir}/..velmora-installer.{target}.partial-state.*",  # the partial's state's temporary file
    "/etc/systemd/system/.{unit}.*",
    "{tmp}/velmora-installer-tmp.{target}.*",  # scratch directory and temporary files
    "{tmp}/.velmora-installer-tmp.{target}.*",  # the partial download beside one of them
]
IGNORED = [
    "/run/systemd",  # systemd's own state, changed by daemon-reload and enable
    "/run/log",  # journald's volatile journal
    "/run/sandbox",  # the e2e sandbox's boot files
]
WATCHED = ["/etc", "/run", "/opt", "/dev/null"]


def target_of(args):
    """The target a run with `args` works for, None when it is not a target or
    the run changes nothing (usage text, version, --check)."""
    if any(arg in ("--help", "-h", "--version", "--check") for arg in args):
        return None
    for arg in args:
        if arg.startswith("--target="):
            name = arg[len("--target="):].strip().lower()
            return name if name in TARGETS else None
    return "velmora"


def package_members(archives):
    """Top-level names in the tar archives `archives` (paths or bytes)."""
    names = set()
    for archive in archives:
        try:
            opened = (tarfile.open(fileobj=io.BytesIO(archive)) if isinstance(archive, bytes)
                      else tarfile.open(archive))
            with opened as tar:
                for member in tar.getmembers():
                    top = [c for c in member.name.split("/") if c not in ("", ".")]
                    if top:
                        names.add(top[0])
        except (OSError, tarfile.TarError):
            continue
    return names


def _expand(patterns, target, members, tmpdir):
    info = TARGETS[target]
    out = []
    for pattern in patterns:
        values = {"dir": info["install_dir"], "target": target, "tmp": tmpdir.rstrip("/")}
        if "{member}" in pattern:
            out += [pattern.format(member=_escape(m), **values)
                    for m in members]
        elif "{unit}" in pattern:
            out += [pattern.format(unit=u, **values) for u in info["units"]]
        else:
            out.append(pattern.format(**values))
    return out


def _escape(name):
    return "".join("[" + c + "]" if c in "*?[" else c for c in name)


def _components(path):
    return [c for c in path.split("/") if c]


def _matches(path, pattern):
    """Whether `path` or one of its ancestors matches `pattern`; returns that path."""
    parts, pat = _components(path), _components(pattern)
    if len(parts) < len(pat):
        return None
    if all(fnmatch.fnmatchcase(p, q) for p, q in zip(parts, pat)):
        return "/" + "/".join(parts[:len(pat)])
    return None


# ----- snapshots -----

def _entry(host_path, st):
    mode = st.st_mode
    entry = {"mode": oct(stat.S_IMODE(mode)), "uid": st.st_uid, "gid": st.st_gid,
             "mtime": st.st_mtime_ns}
    if stat.S_ISREG(mode):
        digest = hashlib.sha256()
        with open(host_path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        entry.update(type="file", size=st.st_size, sha256=digest.hexdigest())
    elif stat.S_ISDIR(mode):
        entry["type"] = "dir"
    elif stat.S_ISLNK(mode):
        entry.update(type="link", target=os.readlink(host_path))
    elif stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        entry.update(type="char" if stat.S_ISCHR(mode) else "block", rdev=st.st_rdev)
    else:
        entry["type"] = "fifo" if stat.S_ISFIFO(mode) else "other"
    return entry


def snapshot(root="", start=None, tmpdir="/tmp", extra=(), host_paths=()):
    """{inside path: entry} for every watched path under `root` (the host path
    of the device's "/", "" inside it). No link is ever followed: each
    component is looked at with lstat before it is entered. `host_paths` are
    the host's own trees shown inside the device (the sandbox's exposed source
    and build trees, which may lie under /tmp): they are not the device's, and
    the host writes to them while the runs go on, so they are left out."""
    found = {}
    trees = [p for p in [start, tmpdir, *WATCHED, *extra] if p]
    skipped = {p.rstrip("/") for p in host_paths}

    def walk(inside):
        if any(_matches(inside, i) for i in IGNORED) or inside in found or inside in skipped:
            return
        host = root + inside
        try:
            st = os.lstat(host)
        except FileNotFoundError:
            return
        found[inside] = _entry(host, st)
        if stat.S_ISDIR(st.st_mode):
            for name in sorted(os.listdir(host)):
                walk(inside.rstrip("/") + "/" + name)

    for tree in trees:
        parts = _components(tree)
        # Every ancestor must be a real directory, never a link to elsewhere.
        ancestors = [root + "/" + "/".join(parts[:i]) for i in range(1, len(parts))]
        if all(os.path.isdir(a) and not os.path.islink(a) for a in ancestors):
            walk("/" + "/".join(parts))
    return found


# ----- the scene -----

START = "/root"  # cron starts its jobs in root's home
_SCENE = [  # path, mode, content (None: a directory)
    ("/root/.ssh", 0o700, None),
    ("/root/.ssh/authorized_keys", 0o600, "ssh-ed25519 AAAA operator\n"),
    ("/root/.profile", 0o644, "export PS1\n"),
    ("/root/sub", 0o700, None),
    ("/root/sub/deeper", 0o755, None),
    ("/root/sub/deeper/notes.txt", 0o644, "note\n"),
    ("/tmp/other", 0o755, None),
    ("/tmp/other/file", 0o644, "keep\n"),
    ("/run/other", 0o755, None),
    ("/run/other/other.pid", 0o644, "4242\n"),
    ("/run/lock/other.lock", 0o644, ""),
]
SCENE_TMP_ENTRIES = ["other"]  # what the scene puts into TMPDIR


def populate(root=""):
    """Fills the device's empty /root (0700, the start directory), /tmp and /run
    with others' files: a run must leave all of them as they are. `root` as for
    snapshot; the trees must be fresh tmpfs (no links to follow)."""
    os.chmod(root + START, 0o700)
    for path, mode, content in _SCENE:
        host = root + path
        if content is None:
            os.makedirs(host, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(host), exist_ok=True)
            with open(host, "w") as f:
                f.write(content)
        os.chmod(host, mode)
    for path, _, _ in reversed(_SCENE):
        os.utime(root + path, (1577934245, 1577934245), follow_symlinks=False)


# ----- the check -----

def _describe(before, after):
    if before is None:
        return f"added ({after['type']}, {after['mode']})"
    if after is None:
        return f"removed ({before['type']})"
    keys = sorted(set(before) | set(after))
    return ", ".join(f"{k} {before.get(k)!r} -> {after.get(k)!r}" for k in keys
                     if before.get(k) != after.get(k))


def changes(before, after):
    """{path: (before entry or None, after entry or None)} of what differs."""
    return {p: (before.get(p), after.get(p)) for p in sorted(set(before) | set(after))
            if before.get(p) != after.get(p)}


def check(before, after, targets, members=None, tmpdir="/tmp", inherited=(), first_before=None):
    """The diff of what changed between the snapshots that none of `targets`
    owns, one line per path ("" when clean), and the paths the runs created.
    `first_before` is the snapshot taken when the first of the overlapping runs
    began (default `before`): what a run still going created is a transient of
    its own, not something this run found."""
    members = members or {}
    first_before = before if first_before is None else first_before
    owned, transient = [], []
    for target in targets:
        owned += _expand(OWNED, target, members.get(target, ()), tmpdir)
        transient += _expand(TRANSIENT, target, members.get(target, ()), tmpdir)
    diff = changes(before, after)

    def allowed(path):
        if path in inherited or any(_matches(path, p) for p in owned):
            return True
        for pattern in transient:
            top = _matches(path, pattern)
            if top is not None and top not in before:
                return True
            if top is not None and top not in first_before:
                return True
        return any(path.startswith(i.rstrip("/") + "/") for i in inherited)

    def above_owned(path):
        # A directory that holds, or may come to hold, what the runs own.
        parts = _components(path)
        if any(a.startswith(path.rstrip("/") + "/") for a in allowed_paths):
            return True
        return any(len(_components(p)) > len(parts)
                   and _matches(path, "/" + "/".join(_components(p)[:len(parts)])) == path
                   for p in owned + transient)

    allowed_paths = [p for p in diff if allowed(p)]
    lines = []
    for path, (old, new) in diff.items():
        if path in allowed_paths:
            continue
        # Directories above what the runs own may be created, or change their mtime.
        if (new is not None and new["type"] == "dir" and above_owned(path)
                and (old is None or {**old, "mtime": 0} == {**new, "mtime": 0})):
            continue
        lines.append(f"{path}: {_describe(old, new)}")
    created = [p for p in allowed_paths if diff[p][0] is None]
    return "\n".join(lines), created


# ----- the device scenario's command line -----

def _load(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def _save(path, data):
    with open(path + ".new", "w") as f:
        json.dump(data, f)
    os.replace(path + ".new", path)


def _env_snapshot():
    return snapshot("", os.environ.get("WRITESET_START"), os.environ.get("WRITESET_TMPDIR", "/tmp"))


def main(argv):
    if argv[1:] == ["populate"]:
        populate()
        return 0
    command, state, name = argv[1], argv[2], argv[3]
    os.makedirs(state, exist_ok=True)
    events_path = os.path.join(state, "events.json")
    events = _load(events_path, [])
    if command == "begin":
        _save(os.path.join(state, name + ".before.json"), _env_snapshot())
        events.append({"begin": name, "target": target_of(argv[4:])})
        _save(events_path, events)
        return 0
    if command != "end":
        print(f"usage: {argv[0]} begin|end STATE NAME [ARGS...]", file=sys.stderr)
        return 2
    after = _env_snapshot()
    before = _load(os.path.join(state, name + ".before.json"), {})
    began = max(i for i, e in enumerate(events) if e.get("begin") == name)

    def end_of(i):
        return next((j for j in range(i + 1, len(events))
                     if events[j].get("end") == events[i]["begin"]), len(events))

    # The targets of the runs that overlapped this one.
    targets = {e["target"] for i, e in enumerate(events)
               if "begin" in e and e["target"] and end_of(i) > began}
    packages = os.environ.get("WRITESET_PACKAGES", "")
    members = {}
    for target in targets:
        folder = os.path.join(packages, target)
        paths = [os.path.join(folder, n) for n in sorted(os.listdir(folder))] \
            if os.path.isdir(folder) else []
        members[target] = package_members(paths)
    created = _load(os.path.join(state, "created.json"), {})
    inherited = {p for t in targets for p in created.get(t, [])}
    # Runs still going when this one began may create and remove their own
    # transients while it runs.
    first = min((i for i, e in enumerate(events) if "begin" in e and end_of(i) > began),
                default=began)
    first_before = _load(os.path.join(state, events[first]["begin"] + ".before.json"), before)
    text, new = check(before, after, targets, members,
                      os.environ.get("WRITESET_TMPDIR", "/tmp"), inherited, first_before)
    target = events[began]["target"]
    if target:
        created[target] = sorted(set(created.get(target, [])) | set(new))
        _save(os.path.join(state, "created.json"), created)
    events.append({"end": name})
    _save(events_path, events)
    with open(os.path.join(state, name + ".diff"), "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
