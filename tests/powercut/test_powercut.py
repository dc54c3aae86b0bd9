"""Power cuts during whole installs: every state the ordered and the weak model
allow at every write boundary of a traced install keeps each file the old or
the new one, never shows a new version file over an old file without the
install record, never loses the cron entry early; and a run over each
distinct state ends with everything new and the unit enabled, or fails with
its cron entry kept.

Installing over a state costs a fresh sandbox and a run (about 3 s), so the
runs go over a sample of the distinct states (by what decides the next run:
each file old or new, the record, the cron entry, temporary files): each
distinct state an invariant flags, and others spread evenly over the crash
points up to RERUNS per scenario. --full runs them all.
"""

import pytest

from powercut import Scene, install_over, trace_install

RERUNS = 16
# In the name of every temporary file and directory of the installer.
TEMP_MARKER = "velmora-installer-tmp"

SCENES = {
    "velmora first install": ("velmora", None, "2.3.0"),
    "velmora update": ("velmora", "2.3.0", "2.4.0"),
    "velmora-updater first install": ("velmora-updater", None, "1.0.0"),
    "velmora-updater update": ("velmora-updater", "1.0.0", "1.1.0"),
}


def _distinct_runs(traced, full):
    by_signature = {}
    for state, after_call in traced.model.states.values():
        by_signature.setdefault(traced.signature(state), (state, after_call))
    chosen = list(by_signature.values())
    if not full and len(chosen) > RERUNS:
        flagged = [c for c in chosen if traced.violations(c[0])]
        rest = [c for c in chosen if not traced.violations(c[0])]
        room = max(0, RERUNS - len(flagged))
        step = len(rest) / room if room else 0
        chosen = flagged + [rest[int(i * step)] for i in range(room)]
    return chosen, len(by_signature)


@pytest.mark.parametrize("name", SCENES)
def test_power_cut_at_any_write_leaves_an_installable_device(installer, full, name):
    target, old, new = SCENES[name]
    traced = trace_install(Scene(installer, target, old, new))
    assert traced.returncode == 0

    states = traced.model.states
    runs, distinct = _distinct_runs(traced, full)
    print(f"{name}: {traced.model.crash_points} crash points, {len(states)} states, "
          f"{distinct} distinct for a run, {len(runs)} run")
    broken = {}
    for state, after_call in states.values():
        for problem in traced.violations(state):
            broken.setdefault(problem, after_call)
    failed = []
    for state, after_call in runs:
        problems = install_over(traced, state)
        if problems:
            failed.append(f"power cut after {after_call}:\n  " + "\n  ".join(problems))
    print(f"{name}: {len(broken)} invariant violations, {len(failed)} of {len(runs)} runs failed")
    assert not broken, "\n".join(f"after {call}: {problem}" for problem, call in broken.items())
    assert not failed, "\n".join(failed)


def _syncs_of_installer(traced):
    """(path, ordinal among the installer's syncs of that path, call) in order."""
    seen, out = {}, []
    for call in traced.calls:
        if call.source == "installer" and call.name in ("fsync", "fdatasync", "syncfs"):
            path = call.args[0].path
            seen[path] = seen.get(path, 0) + 1
            out.append((path, seen[path], call))
    return out


def test_a_dropped_sync_is_caught(installer, shim):
    # The sync that makes the files' renames out of the staging directory
    # durable before the install record, which covers them until then, is
    # removed: the staging directory's last one. Dropped, a power cut can leave
    # the record gone over a file that is not the new one. The staging
    # directory's random name differs in the next run: the shim is given its stem.
    target, old, new = SCENES["velmora first install"]
    clean = trace_install(Scene(installer, target, old, new))
    stem = f"{TEMP_MARKER}.{target}.stage."
    path, nth, call = [s for s in _syncs_of_installer(clean)
                       if s[0].rsplit("/", 1)[-1].startswith(stem)][-1]
    wanted = path[:path.rindex(stem) + len(stem)] + "*"

    env = {"LD_PRELOAD": shim, "VELMORA_NOSYNC_PATH": wanted, "VELMORA_NOSYNC_NTH": str(nth)}
    traced = trace_install(Scene(installer, target, old, new, env=env))
    assert traced.returncode == 0
    assert len(_syncs_of_installer(traced)) == len(_syncs_of_installer(clean)) - 1
    problems = {p for state, _ in traced.model.states.values() for p in traced.violations(state)}
    print(f"dropped {call} (#{nth} on {path}): {len(problems)} distinct violations, e.g.",
          sorted(problems)[:1])
    assert problems, f"dropping {call} went unnoticed"
