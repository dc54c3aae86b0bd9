"""Reading `strace -f -ttt -y -xx -s N` output into file-system events.

Every string and every path strace resolved for a descriptor is printed in hex
(-xx), so names and written bytes come back exactly. A call split by another
thread ("<unfinished ...>" / "<... resumed>") is joined and timed at its end:
its effect is complete by then. Failed calls are dropped.
"""

import re

SYSCALLS = ("open,openat,creat,write,pwrite64,writev,pwritev,ftruncate,truncate,fsync,fdatasync,"
            "syncfs,sync,rename,renameat,renameat2,link,linkat,symlink,symlinkat,unlink,unlinkat,"
            "mkdir,mkdirat,rmdir,fchmod,fchmodat,chmod,copy_file_range,sendfile,fallocate")


def strace_argv(output):
    return ["strace", "-f", "-qq", "-ttt", "-y", "-xx", "-s", "16777216", "-e",
            f"trace={SYSCALLS}", "-o", output]


_LINE = re.compile(r"^(\d+)\s+(\d+\.\d+) (.*)$")
_CALL = re.compile(r"^(\w+)\((.*)\)\s+= (.*)$", re.S)
_UNFINISHED = " <unfinished ...>"
_RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$", re.S)


def _unhex(text):
    return bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", text))


def _split_args(text):
    args, depth, quoted, cur, i = [], 0, False, "", 0
    while i < len(text):
        c = text[i]
        if quoted:
            cur += c
            if c == "\\":
                cur += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted, cur = True, cur + c
        elif c in "<[{(":
            depth, cur = depth + 1, cur + c
        elif c in ">]})":
            depth, cur = depth - 1, cur + c
        elif c == "," and depth == 0:
            args.append(cur.strip())
            cur = ""
        else:
            cur += c
        i += 1
    if cur.strip():
        args.append(cur.strip())
    return args


class Arg:
    """One argument: .fd and .path for a descriptor, .data for a string, .text."""

    def __init__(self, raw):
        self.text, self.fd, self.path, self.data = raw, None, None, None
        m = re.match(r"^(-?\d+|AT_FDCWD)<(.*)>$", raw, re.S)
        if m:
            self.fd = m.group(1)
            self.path = _unhex(m.group(2)).decode(errors="surrogateescape")
        elif raw.startswith('"'):
            self.data = _unhex(raw)

    def string(self):
        return self.data.decode(errors="surrogateescape")

    def number(self):
        return int(self.text, 0)


class Call:
    def __init__(self, pid, time, name, args, result):
        self.pid, self.time, self.name, self.args, self.result = pid, time, name, args, result
        self.source = ""  # which trace it came from

    def ret_path(self):
        m = re.match(r"^-?\d+<(.*)>", self.result, re.S)
        return _unhex(m.group(1)).decode(errors="surrogateescape") if m else None

    def __repr__(self):
        shown = []
        for a in self.args:
            shown.append(a.path if a.path is not None else
                         (a.string()[:40] if a.data is not None else a.text))
        return f"{self.source}:{self.pid} {self.name}({', '.join(map(str, shown))})"


def parse(text, source):
    calls, pending = [], {}
    for line in text.splitlines():
        m = _LINE.match(line)
        if not m:
            continue
        pid, time, rest = int(m.group(1)), float(m.group(2)), m.group(3)
        if rest.endswith(_UNFINISHED):
            pending[pid] = rest[: -len(_UNFINISHED)]
            continue
        r = _RESUMED.match(rest)
        if r:
            if pid not in pending:
                continue
            rest = pending.pop(pid) + r.group(2)
        c = _CALL.match(rest)
        if not c:
            continue  # signals, exits
        result = c.group(3)
        if result.startswith("-1 ") or result.startswith("?"):
            continue
        call = Call(pid, time, c.group(1), [Arg(a) for a in _split_args(c.group(2))], result)
        call.source = source
        calls.append(call)
    return calls


def merge(*traces):
    """One list ordered by completion time (the clocks are the same)."""
    merged = [c for t in traces for c in t]
    merged.sort(key=lambda c: c.time)
    return merged
