#!/usr/bin/env python3
"""Fetches a pinned Debian source package and unpacks it with Debian's patches.

    fetch_debian_source.py PIN DEST

PIN names the package, its version, the SHA-256 of its .dsc and of each file the .dsc
lists (cmake/civetweb-debian.pin). The files come from the pool of the Debian mirror
apt is configured with (/etc/apt/sources.list and sources.list.d), over the same
transport apt uses, and nothing is unpacked unless every checksum matches: the .dsc's
against the pin, each file's against both the .dsc and the pin. DEST receives the
unpacked tree (the upstream tarball, debian/ on top, debian/patches/series applied)
and a stamp naming the version; a DEST already stamped with it is left as it is.
Prints the tree's path. Exit status 1, with the reason on stderr, when anything
fails (no network, a checksum differs); DEST then holds no tree.
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request


def fail(message):
    print(f"fetch_debian_source: {message}", file=sys.stderr)
    sys.exit(1)


def read_pin(path):
    pin = {"files": {}}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, _, value = line.partition(" ")
        if key == "file":
            name, _, digest = value.partition(" ")
            pin["files"][name] = digest.strip()
        else:
            pin[key] = value.strip()
    for key in ("package", "version", "dsc-sha256"):
        if key not in pin:
            fail(f"{path}: no '{key}' line")
    return pin


def debian_mirrors():
    """The archive URIs of apt's sources (not the security archive), in their order."""
    uris = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.sources")) + sorted(
            glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            text = open(path, encoding="utf-8").read()
        except OSError:
            continue
        if path.endswith(".sources"):
            found = re.findall(r"^URIs:\s*(.+)$", text, re.M)
            candidates = [u for line in found for u in line.split()]
        else:
            candidates = re.findall(r"^\s*deb(?:-src)?\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.M)
        for uri in candidates:
            if "security" not in uri and uri.startswith(("http://", "https://")) and uri not in uris:
                uris.append(uri.rstrip("/"))
    return uris


def download(url):
    with urllib.request.urlopen(url, timeout=60) as reply:
        return reply.read()


def main():
    if len(sys.argv) != 3:
        fail("usage: fetch_debian_source.py PIN DEST")
    pin = read_pin(sys.argv[1])
    dest = os.path.abspath(sys.argv[2])
    package, version = pin["package"], pin["version"]
    tree = os.path.join(dest, f"{package}-{version}")
    stamp = os.path.join(dest, "unpacked")
    if os.path.isdir(tree) and os.path.exists(stamp) and open(stamp).read().strip() == version:
        print(tree)
        return

    prefix = package[:4] if package.startswith("lib") else package[0]
    plain_version = version.split(":", 1)[-1]
    dsc_name = f"{package}_{plain_version}.dsc"
    mirrors = debian_mirrors()
    if not mirrors:
        fail("apt names no Debian mirror")
    reasons = []
    for mirror in mirrors:
        pool = f"{mirror}/pool/main/{prefix}/{package}"
        try:
            dsc = download(f"{pool}/{dsc_name}")
        except Exception as e:  # no network, a proxy refusing: try the next mirror
            reasons.append(f"{pool}/{dsc_name}: {e}")
            continue
        break
    else:
        fail("cannot fetch the source package: " + "; ".join(reasons))
    if hashlib.sha256(dsc).hexdigest() != pin["dsc-sha256"]:
        fail(f"{dsc_name} does not have the pinned SHA-256")
    block = re.search(r"^Checksums-Sha256:\n((?: .+\n)+)", dsc.decode("utf-8"), re.M)
    if not block:
        fail(f"{dsc_name} lists no SHA-256 checksums")
    listed = {}
    for line in block.group(1).splitlines():
        digest, _size, name = line.split()
        listed[name] = digest
    if pin["files"] and listed != pin["files"]:
        fail(f"{dsc_name} lists other files or checksums than the pin")

    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    with tempfile.TemporaryDirectory(dir=dest) as work:
        for name, digest in listed.items():
            data = download(f"{pool}/{name}")
            if hashlib.sha256(data).hexdigest() != digest:
                fail(f"{name} does not have the SHA-256 its .dsc states")
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        unpacked = os.path.join(work, "tree")
        os.makedirs(unpacked)
        orig = [n for n in listed if ".orig.tar." in n]
        debian = [n for n in listed if ".debian.tar." in n]
        if len(orig) != 1 or len(debian) != 1:
            fail(f"{dsc_name}: not a 3.0 (quilt) source package")
        subprocess.run(["tar", "-xf", os.path.join(work, orig[0]), "-C", unpacked, "--strip-components=1"],
                       check=True)
        subprocess.run(["tar", "-xf", os.path.join(work, debian[0]), "-C", unpacked], check=True)
        series = os.path.join(unpacked, "debian", "patches", "series")
        if os.path.exists(series):
            for patch in open(series, encoding="utf-8").read().split("\n"):
                patch = patch.split("#", 1)[0].strip()
                if patch:
                    subprocess.run(["patch", "-s", "-p1", "-d", unpacked, "-i",
                                    os.path.join(unpacked, "debian", "patches", patch)], check=True)
        os.rename(unpacked, tree)
    with open(stamp, "w") as f:
        f.write(version + "\n")
    print(tree)


if __name__ == "__main__":
    main()
