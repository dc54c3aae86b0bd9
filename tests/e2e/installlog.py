"""Reading the install log and checking it against the expected lines, in order,
with the timestamps masked.

Expected items: "LEVEL message" (exact), Re(r"LEVEL regex") (full match),
AnyOrder(item, ...) (the next entries, in any order) and Detailed(item, text)
(an entry followed by continuation lines that contain text). Every other entry
must be a single line.
"""

import re

_HEAD = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) (INFO|WARNING|ERROR) (.*)")


class Entry:
    def __init__(self, level, message):
        self.level, self.message, self.detail = level, message, []

    @property
    def head(self):
        return f"{self.level} {self.message}"

    def __repr__(self):
        return self.head + "".join("\n    | " + d for d in self.detail)


def entries(text):
    """Entries of a log text; a line without the timestamp prefix continues the
    entry before it."""
    result = []
    for line in text.splitlines():
        m = _HEAD.fullmatch(line)
        if m:
            result.append(Entry(m.group(2), m.group(3)))
        elif result:
            result[-1].detail.append(line)
        else:
            raise AssertionError(f"log starts with a line without timestamp: {line!r}")
    return result


class Re:
    def __init__(self, pattern):
        self.pattern = re.compile(pattern)

    def __repr__(self):
        return f"Re({self.pattern.pattern!r})"


class Detailed:
    def __init__(self, item, contains):
        self.item, self.contains = item, contains

    def __repr__(self):
        return f"{self.item!r} + detail containing {self.contains!r}"


class AnyOrder:
    def __init__(self, *items):
        self.items = items

    def __repr__(self):
        return "AnyOrder(" + ", ".join(map(repr, self.items)) + ")"


def _matches_head(item, entry):
    if isinstance(item, Re):
        return item.pattern.fullmatch(entry.head) is not None
    return item == entry.head


def _matches(item, entry):
    if isinstance(item, Detailed):
        return (_matches_head(item.item, entry) and bool(entry.detail)
                and item.contains in "\n".join(entry.detail))
    return not entry.detail and _matches_head(item, entry)


def _mismatch(got, expected, why):
    listing = "\n".join(f"  {e!r}" for e in got)
    wanted = "\n".join(f"  {e!r}" for e in expected)
    return AssertionError(f"{why}\n--- install.log entries:\n{listing}\n--- expected:\n{wanted}")


def assert_log(text, expected):
    got = entries(text)
    pos = 0
    for item in expected:
        group = list(item.items) if isinstance(item, AnyOrder) else [item]
        chunk = got[pos:pos + len(group)]
        if len(chunk) < len(group):
            raise _mismatch(got, expected, f"log ends before {item!r}")
        for entry in chunk:
            hit = next((g for g in group if _matches(g, entry)), None)
            if hit is None:
                raise _mismatch(got, expected, f"entry {pos}: {entry!r} does not match {item!r}")
            group.remove(hit)
            pos += 1
    if pos != len(got):
        raise _mismatch(got, expected, f"unexpected entries from {pos} on: {got[pos:]!r}")
    return got
