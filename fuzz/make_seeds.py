#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target under fuzz/corpus/<target>/.

The seeds are committed; run this again only to change them. Output is
deterministic (fixed times, owners and gzip headers), so unchanged seeds
produce no diff.
"""
import bz2
import gzip
import io
import lzma
import pathlib
import shutil
import struct
import tarfile

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
MTIME = 1700000000


def config(db_entry, root_attrs="", prefix=""):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<{prefix}configuration{root_attrs}>\n'
            f'  <section name="network"><entry name="DBServer"><value>10.0.0.9</value></entry></section>\n'
            f'  <section name="general">\n    <entry name="SiteName"><value>north</value></entry>\n'
            f'    {db_entry}\n  </section>\n</{prefix}configuration>\n').encode()


XML_SEEDS = {
    "eligible.xml": config('<entry name="DBServer"><value>127.0.0.1</value></entry>'),
    "not_eligible.xml": config('<entry name="DBServer"><value>db.site.example</value></entry>'),
    "no_value.xml": config('<entry name="DBServer"/>'),
    "cdata_split.xml": config('<entry name="DBServer"><value>127.0<![CDATA[.0.1]]></value></entry>'),
    "default_namespace.xml": config('<entry name="DBServer"><value>127.0.0.1</value></entry>',
                                    ' xmlns="urn:quarn:config"'),
    "prefixed_entry.xml": config('<q:entry xmlns:q="urn:q" name="DBServer"><value>127.0.0.1</value></q:entry>'),
    "prefixed_root.xml": config('<entry name="DBServer"><value>127.0.0.1</value></entry>',
                                ' xmlns:q="urn:q"', "q:"),
    "entities.xml": b'<?xml version="1.0"?>\n<!DOCTYPE c [<!ENTITY a "127.0.0.1"><!ENTITY b "&a;&a;&a;">'
                    b'<!ENTITY x SYSTEM "file:///etc/shadow">]>\n<c><section name="general">'
                    b'<e name="DBServer"><value>&b;&x;&#49;27.0.0.1&amp;</value></e></section></c>\n',
    "deep.xml": b"<c>" + b"<s>" * 300 + b"</s>" * 300 + b"</c>",
    "two_roots.xml": b'<c><section name="general"/></c><c/>',
    "truncated.xml": config('<entry name="DBServer"><value>127.0.0.1</value></entry>')[:120],
    "empty.xml": b"",
}

# Two big-endian bytes of HTTP status, then the body.
def answer(status, body):
    return struct.pack(">H", status) + body


HEALTH_SEEDS = {
    "ok": answer(200, b'{"status":"ok"}'),
    "ok_more_members": answer(200, b'{"uptime":12,"status":"ok","checks":[1,{"a":null}]}'),
    "ok_escaped": answer(200, b'{"st\\u0061tus":"\\u006fk"}'),
    "caps": answer(200, b'{"status":"OK"}'),
    "not_string": answer(204, b'{"status":true}'),
    "error_status_ok_body": answer(503, b'{"status":"ok"}'),
    "error_status_text": answer(500, b"<html>Internal Server Error</html>"),
    "array": answer(200, b'["status","ok"]'),
    "not_json": answer(200, b"status: ok\r\n\x1b[2J"),
    "empty": answer(200, b""),
    "deep": answer(200, b"[" * 500 + b"]" * 500),
    "bad_utf8": answer(399, b'{"status":"\xff\xfe"}'),
    "status_600": answer(600, b'{"status":"ok"} trailing'),
}


def member(name, kind=tarfile.REGTYPE, data=b"", **fields):
    info = tarfile.TarInfo(name)
    info.type, info.mtime, info.mode = kind, MTIME, fields.pop("mode", 0o644)
    info.uname = info.gname = "root"
    for key, value in fields.items():
        setattr(info, key, value)
    info.size = len(data)
    return info, data


def tar_bytes(members, fmt=tarfile.GNU_FORMAT):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data else None)
    return out.getvalue()


def plain(data):
    """The archive without the zero padding after its end marker, easier to mutate."""
    end = len(data.rstrip(b"\0"))
    return data[:-(-end // 512) * 512] + b"\0" * 1024


def gz(data):
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as f:
        f.write(data)
    return out.getvalue()


PACKAGE = [
    member("velmora-1.2.3", tarfile.DIRTYPE, mode=0o755),
    member("velmora-1.2.3/velmora", data=b"#!/bin/sh\necho velmora\n", mode=0o755),
    member("velmora-1.2.3/velmora.service", data=b"[Unit]\nDescription=velmora\n"),
    member("velmora-1.2.3/velmora.version", data=b"1.2.3\n"),
    member("velmora-1.2.3/lib", tarfile.SYMTYPE, linkname="."),
    member("velmora-1.2.3/velmora.bak", tarfile.LNKTYPE, linkname="velmora-1.2.3/velmora"),
]
package_tar = tar_bytes(PACKAGE)

ARCHIVE_SEEDS = {
    "package.tar.gz": gz(package_tar),
    "package.tar": plain(package_tar),
    "package_pax.tar.bz2": bz2.compress(tar_bytes(PACKAGE + [member("d/" + "n" * 150, data=b"x")],
                                                  tarfile.PAX_FORMAT)),
    "package.tar.xz": lzma.compress(package_tar),
    # A link out of the directory, then a file written through it.
    "symlink_escape.tar.gz": gz(tar_bytes([member("out", tarfile.SYMTYPE, linkname="../../.."),
                                           member("out/planted", data=b"escaped\n")])),
    # Two links that each look inside but together lead out.
    "symlink_chain.tar.gz": gz(tar_bytes([member("a", tarfile.DIRTYPE, mode=0o755),
                                          member("a/up", tarfile.SYMTYPE, linkname=".."),
                                          member("b", tarfile.SYMTYPE, linkname="a/up/.."),
                                          member("b/keep", data=b"overwritten\n")])),
    "dotdot.tar.gz": gz(tar_bytes([member("x/../../keep", data=b"overwritten\n")])),
    "absolute.tar.gz": gz(tar_bytes([member("/tmp/velmora-fuzz-planted", data=b"x")])),
    "hardlink_out.tar.gz": gz(tar_bytes([member("h", tarfile.LNKTYPE, linkname="../keep"),
                                         member("h", data=b"overwritten\n")])),
    # A pax hard link that carries data: the reader writes it through the link.
    "hardlink_data.tar.gz": gz(tar_bytes([member("h", tarfile.LNKTYPE, linkname="../keep",
                                                 data=b"overwritten\n")], tarfile.PAX_FORMAT)),
    "fifo_device.tar.gz": gz(tar_bytes([member("fifo", tarfile.FIFOTYPE),
                                        member("null", tarfile.CHRTYPE, devmajor=1, devminor=3)])),
    "dir_no_perms.tar.gz": gz(tar_bytes([member("locked", tarfile.DIRTYPE, mode=0),
                                         member("locked/f", data=b"x")])),
    "truncated.tar.gz": gz(package_tar[:1536]),
    "no_end_marker.tar.gz": gz(package_tar[:package_tar.index(b"\0" * 1024, 3072)]),
    "corrupt.tar.gz": gz(package_tar)[:40] + b"\xff" * 16 + gz(package_tar)[56:],
}
# Uncompressed copies of the hostile archives: the fuzz target keeps their header
# checksums valid while mutating them.
for name in ["symlink_escape", "symlink_chain", "dotdot", "hardlink_data", "fifo_device"]:
    ARCHIVE_SEEDS[name + ".tar"] = plain(gzip.decompress(ARCHIVE_SEEDS[name + ".tar.gz"]))

# A member whose header claims 10 GB (base-256 size field) it never carries.
big = bytearray(tar_bytes([member("big", data=b"")]))
big[124:136] = b"\x80" + (10 << 30).to_bytes(11, "big")
big[148:156] = b" " * 8
big[148:156] = b"%06o\0 " % sum(big[:512])
ARCHIVE_SEEDS["claims_10g.tar.gz"] = gz(bytes(big))


INI_SEEDS = {
    "config": b"# comment\n; another\n[default]\nRegion=eu-west-1\noutput: json\nnote = v # kept\n"
              b"multi = first\n    second\n\ns3 =\n  addressing_style = virtual\n\n"
              b"  endpoint_url=http://127.0.0.1:9000\n[profile 'two words']\nkey =\n",
    "credentials": b"[default]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key = s3cr3t\n"
                   b"aws_session_token = FwoG\n  continued\n[dev]\naws_access_key_id=AK2\n",
    "default_section": b"[DEFAULT]\nregion = eu-west-1\nshared = yes\n[a]\nregion = x\n[b]\n[c]\n",
    "services": b"[profile p]\nservices = local\n[services local]\ns3 =\n  endpoint_url = http://h:1\n"
                b"sts =\n  endpoint_url = https://sts.local\n",
    "duplicates": b"[default]\nk = 1\nK = 2\n[default]\n",
    "key_first": b"region = x\n[default]\n",
    "crlf_tabs": b"[default]\r\n\tregion\t=\teu-west-1\r\n\tmore\r\n\x0b\x0c\n",
    "brackets": b"[]\n[[x]]\n[profile \"unterminated]\n[a]b]\nk=v\n",
    "control_bytes": b"[default]\naws_session_token = a\x1b[2J\x00b\n",
}

ENDPOINT_SEEDS = {
    "plain": b"http://127.0.0.1:9000",
    "https_slashes": b"HTTPS://s3.Example.com:8443///",
    "ipv6": b"http://[::1]:8080/creds?x=1#f",
    "ipv6_zone": b"http://[fe80::1%25eth0]/",
    "user_info": b"http://me:pw@host/",
    "path": b"https://host/prefix/x",
    "container": b"http://169.254.170.2/v2/credentials/abc",
    "bad_port": b"http://h:80x/",
    "injection": b"http://h\r\nX-Injected: 1",
    "region": b"eu-west-1",
    "region_like_host": b"evil.example.net:8443/#",
    "empty": b"",
}


def write(target, seeds):
    directory = CORPUS / target
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    for name, data in seeds.items():
        (directory / name).write_bytes(data)


write("eligibility_xml", XML_SEEDS)
write("health_answer", HEALTH_SEEDS)
write("archive_unpack", ARCHIVE_SEEDS)
write("aws_ini", INI_SEEDS)
write("endpoint_url", ENDPOINT_SEEDS)
