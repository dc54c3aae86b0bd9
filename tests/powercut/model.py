"""What a power cut may leave on disk, replayed from a trace of file-system calls.

The model keeps, for every modelled file system (a root such as /opt), the
metadata operations of the run in order (an entry bound, removed or renamed)
and, per file, its current bytes and mode and what of them is durable.

Durability rules: a file's bytes and mode are durable after fsync/fdatasync of
it or syncfs/sync of its file system; a name operation after fsync of every
directory it changed, or syncfs/sync. sync_file_range and close make nothing
durable. No file system heuristic (such as replace-via-rename flushing) is
assumed.

At each crash point (after every call that changed a modelled file system) two
models give the states a power cut may leave:
  ordered: per file system, the name operations survive as a prefix that
           holds at least every durable one; file systems are independent;
  weak:    the durable operations and any subset of the others that respects
           causality (an entry needs its directory's creation, a rename or
           removal the operation that made its source name).
In both, a file whose bytes or mode are not durable is left as it was last
made durable, as it is now, or torn (half of its current bytes).

Only the product of choices at one crash point can grow large: past
MAX_CHOICES per crash point the choices are sampled (fixed seed), always
keeping the all-durable-only and all-surviving ends, and past 10 pending name
operations the weak model takes a sample of subsets plus every one that leaves
out a single operation, so a run is repeatable.
"""

import hashlib
import itertools
import os
import random
import stat

MAX_CHOICES = 96
O_CREAT, O_TRUNC, O_TMPFILE = 0o100, 0o1000, 0o20000000
AT_REMOVEDIR = 0x200
UMASK = 0o022


class ModelError(AssertionError):
    pass


def read_tree(host_root, inside_roots):
    """{inside path: ('d', mode) | ('f', bytes, mode) | ('l', target)} of the roots."""
    tree = {}
    for root in inside_roots:
        base = host_root + root
        for dirpath, dirnames, filenames in os.walk(base):
            inside = root + dirpath[len(base):]
            st = os.lstat(dirpath)
            tree[inside] = ("d", stat.S_IMODE(st.st_mode))
            for name in dirnames + filenames:
                host, path = os.path.join(dirpath, name), os.path.join(inside, name)
                st = os.lstat(host)
                if stat.S_ISLNK(st.st_mode):
                    tree[path] = ("l", os.readlink(host))
                elif stat.S_ISREG(st.st_mode):
                    with open(host, "rb") as f:
                        tree[path] = ("f", f.read(), stat.S_IMODE(st.st_mode))
            dirnames[:] = [d for d in dirnames if not os.path.islink(os.path.join(dirpath, d))]
    return tree


class Inode:
    def __init__(self, every, kind, fs, data=b"", mode=0o644, target=None, durable=True):
        self.id = len(every)
        every[self.id] = self
        self.kind, self.fs, self.data, self.mode, self.target = kind, fs, data, mode, target
        self.dur_data, self.dur_mode = (data, mode) if durable else (b"", mode)


class Op:
    def __init__(self, index, fs, kind, args, dirs, deps, call):
        self.index, self.fs, self.kind, self.args = index, fs, kind, args
        self.dirs, self.deps, self.call = set(dirs), set(deps), call
        self.durable = False


def _apply(ns, op):
    kind, args = op.kind, op.args
    if kind == "bind":
        path, ino = args
        if os.path.dirname(path) in ns:
            ns[path] = ino
    elif kind == "unbind":
        for key in [k for k in ns if k == args[0] or k.startswith(args[0] + "/")]:
            del ns[key]
    elif kind == "rename":
        src, dst = args
        if src not in ns or os.path.dirname(dst) not in ns:
            return
        moved = {k: v for k, v in ns.items() if k == src or k.startswith(src + "/")}
        for key in [k for k in ns if k == dst or k.startswith(dst + "/")]:
            del ns[key]
        for key, ino in moved.items():
            del ns[key]
            ns[dst + key[len(src):]] = ino


class Model:
    """Replays calls over the trees read before the run; collects crash states.

    roots: the modelled file systems (inside paths); ignored(path) -> True for
    paths whose content no check reads (logs, the run lock); they are left out
    of the states."""

    def __init__(self, before, roots, ignored, models=("ordered", "weak")):
        self.models = models
        self.roots = sorted(roots, key=len, reverse=True)
        self.ignored = ignored
        self.inodes = {}  # id -> Inode, named or not
        self.unnamed = {}  # "<dir>/#N (deleted)" -> Inode opened with O_TMPFILE
        self.ns = {}  # every path the run touched -> Inode (modelled or not)
        self.base = {}  # modelled paths before the run -> Inode
        self.ops = []
        self.binder = {}  # path -> index of the op that bound it in this run
        self.offsets = {}  # (source, fd, path) -> read offset of copies
        self.states = {}  # key -> state (path -> entry)
        self.blobs = {}
        self.crash_points = 0
        self.rng = random.Random(21)
        for path in sorted(before):
            entry = before[path]
            fs = self.fs_of(path)
            if entry[0] == "d":
                ino = Inode(self.inodes, "d", fs, mode=entry[1])
            elif entry[0] == "f":
                ino = Inode(self.inodes, "f", fs, data=entry[1], mode=entry[2])
            else:
                ino = Inode(self.inodes, "l", fs, target=entry[1])
            self.ns[path] = self.base[path] = ino

    # ----- file systems and paths -----

    def fs_of(self, path):
        for root in self.roots:
            if path == root or path.startswith(root + "/"):
                return root
        return None

    @staticmethod
    def _clean(path):
        if path is None:
            return None
        if path.endswith(" (deleted)"):
            return path  # an unnamed file (O_TMPFILE) or one removed while open
        return os.path.normpath(path)

    def _at(self, dirarg, namearg):
        name = namearg.string()
        if name.startswith("/"):
            return os.path.normpath(name)
        if dirarg.path is None:
            raise ModelError(f"relative name {name!r} without a resolved directory")
        return os.path.normpath(os.path.join(dirarg.path, name))

    def _inode(self, path):
        if not path:
            return None
        return self.ns.get(path) or self.unnamed.get(path)

    # ----- name operations -----

    def _op(self, call, kind, args, names):
        fs = self.fs_of(names[0])
        if fs is None:
            return None
        deps = set()
        for name in names:
            parent = os.path.dirname(name)
            if parent in self.binder:
                deps.add(self.binder[parent])
        if kind in ("rename", "unbind") and names[0] in self.binder:
            deps.add(self.binder[names[0]])
        op = Op(len(self.ops), fs, kind, args, {os.path.dirname(n) for n in names}, deps, call)
        self.ops.append(op)
        return op

    def _bind(self, call, path, ino):
        self.ns[path] = ino
        op = self._op(call, "bind", (path, ino.id), [path])
        if op:
            self.binder[path] = op.index

    def _unbind(self, call, path):
        if path not in self.ns:
            return
        for key in [k for k in self.ns if k == path or k.startswith(path + "/")]:
            del self.ns[key]
            self.binder.pop(key, None)
        self._op(call, "unbind", (path,), [path])

    def _rename(self, call, src, dst):
        if src not in self.ns:
            return
        if self.fs_of(src) != self.fs_of(dst):
            raise ModelError(f"rename across file systems: {src} -> {dst}")
        moved = {k: v for k, v in self.ns.items() if k == src or k.startswith(src + "/")}
        for key in [k for k in self.ns if k == dst or k.startswith(dst + "/")]:
            del self.ns[key]
        for key, ino in moved.items():
            del self.ns[key]
            self.ns[dst + key[len(src):]] = ino
        op = self._op(call, "rename", (src, dst), [src, dst])
        self.binder.pop(src, None)
        if op:
            self.binder[dst] = op.index

    # ----- syncs -----

    def _sync_inode(self, ino):
        ino.dur_data, ino.dur_mode = ino.data, ino.mode

    def _fsync(self, path):
        ino = self._inode(path)
        if ino is None:
            return
        self._sync_inode(ino)
        if ino.kind == "d":
            for op in self.ops:
                if not op.durable:
                    op.dirs.discard(path)
                    op.durable = not op.dirs

    def _syncfs(self, fs):
        if fs is None:
            return
        for op in self.ops:
            if op.fs == fs:
                op.durable = True
        for ino in self.inodes.values():
            if ino.fs == fs:
                self._sync_inode(ino)

    # ----- replay -----

    def replay(self, calls):
        for call in calls:
            if self.step(call):
                self.crash_points += 1
                self.collect(call)

    def step(self, call):
        """Applies one call; True when it touched a modelled file system."""
        n, a = call.name, call.args
        touched = None
        if n in ("open", "openat", "creat"):
            path = self._clean(call.ret_path())
            flags_text = a[1].text if n == "open" else (a[2].text if n == "openat" else "O_CREAT")
            if path is None:
                return False
            fd = call.result.split("<")[0]
            self.offsets[(call.source, fd, path)] = 0
            ino = self.ns.get(path)
            if "O_TMPFILE" in flags_text:
                mode = int(a[-1].text, 8) & ~UMASK
                self.unnamed[path] = Inode(self.inodes, "f", self.fs_of(path), mode=mode,
                                           durable=False)
                return False
            if ino is None and ("O_CREAT" in flags_text or n == "creat"):
                mode_arg = a[-1].text if (n == "creat" or len(a) > (2 if n == "open" else 3)) \
                    else "0644"
                mode = int(mode_arg, 8) & ~UMASK
                ino = Inode(self.inodes, "f", self.fs_of(path), mode=mode, durable=False)
                ino.dur_mode = mode
                self._bind(call, path, ino)
                touched = path
            elif ino is not None and "O_TRUNC" in flags_text:
                ino.data = b""
                touched = path
        elif n in ("write", "pwrite64", "writev", "pwritev"):
            path = self._clean(a[0].path)
            ino = self._inode(path)
            if ino is None:
                return False
            if n in ("write", "pwrite64"):
                data = a[1].data[: int(call.result.split()[0])]
            else:
                data = b"".join(x.data for x in _iov_strings(a[1].text))
                data = data[: int(call.result.split()[0])]
            if n == "pwrite64":
                off = a[3].number()
                buf = bytearray(ino.data.ljust(off, b"\0"))
                buf[off:off + len(data)] = data
                ino.data = bytes(buf)
            else:
                ino.data += data
            touched = path
        elif n in ("ftruncate", "truncate"):
            path = self._clean(a[0].path) if n == "ftruncate" else os.path.normpath(a[0].string())
            ino = self._inode(path)
            if ino is None:
                return False
            size = a[1].number()
            ino.data = ino.data[:size].ljust(size, b"\0")
            touched = path
        elif n in ("copy_file_range", "sendfile"):
            if n == "copy_file_range":
                src_arg, dst_arg = a[0], a[2]
            else:
                dst_arg, src_arg = a[0], a[1]
            src, dst = self._clean(src_arg.path), self._clean(dst_arg.path)
            sino, dino = self._inode(src), self._inode(dst)
            if dino is None:
                return False
            if sino is None:
                raise ModelError(f"copy from an unknown file: {call}")
            key = (call.source, src_arg.fd, src)
            off = self.offsets.get(key, 0)
            count = int(call.result.split()[0])
            dino.data += sino.data[off:off + count]
            self.offsets[key] = off + count
            touched = dst
        elif n in ("fsync", "fdatasync"):
            path = self._clean(a[0].path)
            self._fsync(path)
            touched = path
        elif n == "syncfs":
            path = self._clean(a[0].path)
            self._syncfs(self.fs_of(path) if path else None)
            touched = path
        elif n == "sync":
            for root in self.roots:
                self._syncfs(root)
            touched = self.roots[0]
        elif n in ("rename", "renameat", "renameat2"):
            if n == "rename":
                src, dst = os.path.normpath(a[0].string()), os.path.normpath(a[1].string())
            else:
                src, dst = self._at(a[0], a[1]), self._at(a[2], a[3])
            if n == "renameat2" and "RENAME_EXCHANGE" in a[4].text:
                raise ModelError("RENAME_EXCHANGE is not modelled")
            self._rename(call, src, dst)
            touched = dst
        elif n in ("link", "linkat"):
            if n == "link":
                src, dst = os.path.normpath(a[0].string()), os.path.normpath(a[1].string())
            else:
                src, dst = self._at(a[0], a[1]), self._at(a[2], a[3])
            if n == "linkat" and a[1].string() == "":
                src = self._clean(a[0].path)  # AT_EMPTY_PATH: the descriptor's file
            ino = self._inode(src)
            if ino is None:
                return False
            if self.fs_of(dst) is not None and ino.fs != self.fs_of(dst):
                raise ModelError(f"link across file systems: {call}")
            self._bind(call, dst, ino)
            touched = dst
        elif n in ("symlink", "symlinkat"):
            target = a[0].string()
            dst = os.path.normpath(a[1].string()) if n == "symlink" else self._at(a[1], a[2])
            self._bind(call, dst, Inode(self.inodes, "l", self.fs_of(dst), target=target))
            touched = dst
        elif n in ("unlink", "unlinkat", "rmdir"):
            path = os.path.normpath(a[0].string()) if n != "unlinkat" else self._at(a[0], a[1])
            self._unbind(call, path)
            touched = path
        elif n in ("mkdir", "mkdirat"):
            if n == "mkdir":
                path, mode = os.path.normpath(a[0].string()), int(a[1].text, 8)
            else:
                path, mode = self._at(a[0], a[1]), int(a[2].text, 8)
            ino = Inode(self.inodes, "d", self.fs_of(path), mode=mode & ~UMASK)
            self._bind(call, path, ino)
            touched = path
        elif n in ("fchmod", "fchmodat", "chmod"):
            if n == "fchmod":
                path, mode = self._clean(a[0].path), int(a[1].text, 8)
            elif n == "chmod":
                path, mode = os.path.normpath(a[0].string()), int(a[1].text, 8)
            else:
                path, mode = self._at(a[0], a[1]), int(a[2].text, 8)
            ino = self._inode(path)
            if ino is None:
                return False
            ino.mode = mode
            touched = path
        return touched is not None and self.fs_of(touched) is not None

    # ----- the end of the run -----

    def current_tree(self):
        tree = {}
        for path, ino in self.ns.items():
            if self.fs_of(path) is None:
                continue
            if ino.kind == "d":
                tree[path] = ("d", ino.mode)
            elif ino.kind == "f":
                tree[path] = ("f", ino.data, ino.mode)
            else:
                tree[path] = ("l", ino.target)
        return tree

    # ----- crash states -----

    def collect(self, call):
        """Adds every state the two models allow right after `call`."""
        by_id = self.inodes
        for cut in self._cuts():
            ns = {p: ino.id for p, ino in self.base.items()}
            for op in self.ops:
                if op.index in cut:
                    _apply(ns, op)
            self._add_states(ns, by_id, call)

    def _cuts(self):
        """Sets of op indices that survive, from both models, deduplicated."""
        pending = [op for op in self.ops if not op.durable]
        durable = {op.index for op in self.ops if op.durable}
        cuts = set()
        # Ordered: a prefix per file system, at least up to its last durable op.
        per_fs = {}
        for root in self.roots:
            ops = [op for op in self.ops if op.fs == root]
            last = max([i for i, op in enumerate(ops) if op.durable], default=-1)
            per_fs[root] = [set(o.index for o in ops[:k]) for k in range(last + 1, len(ops) + 1)]
        if "ordered" in self.models:
            for combo in _product_sampled(list(per_fs.values()), self.rng):
                cuts.add(frozenset(set().union(*combo)))
        if "weak" not in self.models:
            return cuts
        # Weak: durable ones plus any causally closed subset of the rest.
        if len(pending) <= 10:
            subsets = itertools.product([False, True], repeat=len(pending))
        else:
            subsets = [tuple(self.rng.random() < 0.5 for _ in pending) for _ in range(MAX_CHOICES)]
            subsets += [(True,) * len(pending), (False,) * len(pending)]
            subsets += [tuple(j != i for j in range(len(pending))) for i in range(len(pending))]
        for choice in subsets:
            keep = set(durable)
            for op, wanted in zip(pending, choice):
                if wanted and op.deps <= keep:
                    keep.add(op.index)
            cuts.add(frozenset(keep))
        return cuts

    def _add_states(self, ns, by_id, call):
        paths = sorted(p for p in ns if not self.ignored(p))
        unsettled = []
        for p in paths:
            ino = by_id[ns[p]]
            if ino.kind == "f" and (ino.data, ino.mode) != (ino.dur_data, ino.dur_mode):
                unsettled.append(p)
        options = []
        for p in unsettled:
            ino = by_id[ns[p]]
            opts = [(ino.dur_data, ino.dur_mode), (ino.data, ino.mode)]
            if ino.data != ino.dur_data and len(ino.data) > 1:
                opts.append((ino.data[: len(ino.data) // 2], ino.mode))
            options.append(opts)
        for combo in _product_sampled(options, self.rng):
            chosen = dict(zip(unsettled, combo))
            state = {}
            for p in paths:
                ino = by_id[ns[p]]
                if ino.kind == "d":
                    state[p] = ("d", ino.mode)
                elif ino.kind == "l":
                    state[p] = ("l", ino.target)
                else:
                    data, mode = chosen.get(p, (ino.dur_data, ino.dur_mode))
                    state[p] = ("f", self._blob(data), mode)
            key = tuple(sorted(state.items()))
            if key not in self.states:
                self.states[key] = (state, repr(call))

    def _blob(self, data):
        digest = hashlib.sha256(data).hexdigest()
        self.blobs[digest] = data
        return digest


def _iov_strings(text):
    from syscall_trace import Arg
    import re
    return [Arg(m) for m in re.findall(r'iov_base=("(?:[^"\\]|\\.)*")', text)]


def _product_sampled(options, rng):
    total = 1
    for o in options:
        total *= max(1, len(o))
    if total <= MAX_CHOICES:
        yield from itertools.product(*options)
        return
    yield tuple(o[0] for o in options)
    yield tuple(o[-1] for o in options)
    for _ in range(MAX_CHOICES):
        yield tuple(rng.choice(o) for o in options)
