"""The persistence models on small made-up traces: what a power cut may leave
after a replace-by-rename, with and without each sync, and where the ordered
and the weak model differ."""

import pytest

from model import Model
from syscall_trace import parse

OLD, NEW = b"old\n", b"new content\n"


def h(text):
    return "".join(f"\\x{b:02x}" for b in text.encode())


def fd(n, path):
    return f"{n}<{h(path)}>"


def trace(*calls):
    return parse("\n".join(f"7 {1000 + i}.000001 {c}" for i, c in enumerate(calls)), "installer")


def create(path, n=3):
    return f'openat(AT_FDCWD<{h("/")}>, "{h(path)}", O_RDWR|O_CREAT|O_EXCL, 0600) = {fd(n, path)}'


def write(path, data, n=3):
    hexed = "".join(f"\\x{b:02x}" for b in data)
    return f'write({fd(n, path)}, "{hexed}", {len(data)}) = {len(data)}'


def fsync(path, n=3):
    return f"fsync({fd(n, path)}) = 0"


def rename(src, dst):
    return f'rename("{h(src)}", "{h(dst)}") = 0'


def mkdir(path):
    return f'mkdir("{h(path)}", 0755) = 0'


def states_of(calls, before):
    model = Model(before, ["/opt"], lambda p: False)
    model.replay(trace(*calls))
    return [state for state, _ in model.states.values()]


BEFORE = {"/opt": ("d", 0o755), "/opt/a": ("d", 0o755), "/opt/a/f": ("f", OLD, 0o644)}
TMP = "/opt/a/.f.tmp"
WRITE_TMP = [create(TMP), write(TMP, NEW), f"fchmod({fd(3, TMP)}, 0644) = 0"]


@pytest.mark.parametrize("calls, allowed", [
    # Synced, renamed, directory synced: the old file or the new one, nothing else.
    (WRITE_TMP + [fsync(TMP), rename(TMP, "/opt/a/f"), fsync("/opt/a", 4)], {OLD, NEW}),
    # The data never synced: the rename may reach the disk without it.
    (WRITE_TMP + [rename(TMP, "/opt/a/f"), fsync("/opt/a", 4)], {OLD, NEW, b"", NEW[:6]}),
    # syncfs of the file system makes the data durable as fsync of the file does.
    (WRITE_TMP + [f"syncfs({fd(4, '/opt/a')}) = 0", rename(TMP, "/opt/a/f"),
                  fsync("/opt/a", 4)], {OLD, NEW}),
])
def test_replace_by_rename(calls, allowed):
    model = Model(BEFORE, ["/opt"], lambda p: False)
    model.replay(trace(*calls))
    seen = set()
    for state, _ in model.states.values():
        entry = state.get("/opt/a/f")
        seen.add(model.blobs[entry[1]] if entry else None)
    assert seen == allowed
    final = model.current_tree()["/opt/a/f"]
    assert final == ("f", NEW, 0o644)


@pytest.mark.parametrize("models, shapes", [
    (("ordered",), {(False, False), (True, False), (True, True)}),
    (("weak",), {(False, False), (True, False), (True, True), (False, True)}),
])
def test_only_the_weak_model_lets_a_later_name_survive_without_an_earlier_one(models, shapes):
    model = Model({"/opt": ("d", 0o755)}, ["/opt"], lambda p: False, models)
    model.replay(trace(mkdir("/opt/first"), mkdir("/opt/second")))
    assert {("/opt/first" in s, "/opt/second" in s) for s, _ in model.states.values()} == shapes


def test_an_entry_never_outlives_its_directory():
    model = Model({"/opt": ("d", 0o755)}, ["/opt"], lambda p: False)
    model.replay(trace(mkdir("/opt/new"), create("/opt/new/f"), fsync("/opt/new", 4)))
    states = [s for s, _ in model.states.values()]
    assert any("/opt/new/f" in s for s in states)
    assert not any("/opt/new/f" in s and "/opt/new" not in s for s in states)
