#!/usr/bin/python3
"""Writes a deterministic flat .tar.gz package: COUNT files holding TOTAL bytes.

Each file mixes seeded random bytes with repeated text, so gzip shrinks it to about
half, as with real binaries. The same arguments always give the same archive.

    make_package.py OUT.tar.gz TOTAL_BYTES COUNT
"""
import gzip
import io
import random
import sys
import tarfile

TEXT = b"velmora bench payload: the quick brown fox jumps over the lazy dog. " * 64


def file_bytes(rng, size):
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(2048)
        out += TEXT[:2048]
    return bytes(out[:size])


def main():
    out_path, total, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(f"{total}/{count}")
    base, extra = divmod(total, count)
    with open(out_path, "wb") as raw, \
            gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=6, mtime=0) as gz, \
            tarfile.open(fileobj=gz, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for i in range(count):
            data = file_bytes(rng, base + (1 if i < extra else 0))
            info = tarfile.TarInfo(f"file-{i:05d}.bin")
            info.size, info.mode, info.mtime = len(data), 0o644, 1700000000
            tar.addfile(info, io.BytesIO(data))


if __name__ == "__main__":
    main()
