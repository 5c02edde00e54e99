#!/usr/bin/env python3
"""Rewrites .deb files so that their data part no longer lists /opt as a folder of theirs.

dpkg counts every folder in a package's data among the package's own and removes it when
the package goes and the folder is empty. /opt belongs to the system (it exists on every
installation and no package ships it), so the package must not take it along. The files
and the other folders stay as they were; the members are written back unchanged, in order.

usage: drop_system_folders.py DEB...
"""
import gzip
import io
import os
import sys
import tarfile

SYSTEM_FOLDERS = {"./opt", "opt"}


def read_ar(data):
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        name = header[:16].decode().strip()
        size = int(header[48:58].decode().strip())
        members.append((header, name, data[at + 60:at + 60 + size]))
        at += 60 + size + (size % 2)
    return members


def write_ar(members):
    out = bytearray(b"!<arch>\n")
    for header, name, content in members:
        header = header[:48] + str(len(content)).ljust(10).encode() + header[58:]
        out += header + content
        if len(content) % 2:
            out += b"\n"
    return bytes(out)


def without_system_folders(data_tar_gz):
    source = tarfile.open(fileobj=io.BytesIO(data_tar_gz), mode="r:gz")
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=source.format) as target:
        for member in source.getmembers():
            if member.isdir() and member.name.rstrip("/") in SYSTEM_FOLDERS:
                continue
            target.addfile(member, source.extractfile(member) if member.isfile() else None)
    packed = io.BytesIO()
    with gzip.GzipFile(fileobj=packed, mode="wb", compresslevel=9, mtime=0) as z:
        z.write(raw.getvalue())
    return packed.getvalue()


def main(paths):
    for path in paths:
        with open(path, "rb") as f:
            members = read_ar(f.read())
        names = [name.rstrip("/") for _, name, _ in members]
        if "data.tar.gz" not in names:
            raise SystemExit(f"{path}: no data.tar.gz member")
        members = [(h, n, without_system_folders(c) if n.rstrip("/") == "data.tar.gz" else c)
                   for h, n, c in members]
        with open(path + ".new", "wb") as f:
            f.write(write_ar(members))
        os.replace(path + ".new", path)


if __name__ == "__main__":
    main(sys.argv[1:])
