# SPDX-License-Identifier: MIT
#
# Checks each .buildinfo of a release as deb-buildinfo(5) defines it, read
# by python3-debian: its required fields, the checksums and sizes of the
# package and the tarball it names, and Installed-Build-Depends with every
# essential package, build-essential and nothing but installed packages,
# each at its installed version, and those that hold the tools the build
# ran: the compiler by the name the build ran it by (g++-TRIPLET, with
# gcc-TRIPLET and cpp-TRIPLET, for a cross build), cmake, and each package
# that holds readelf. A cross build's Sysroot-Packages are the packages
# taken for the pins of its architecture, and Sysroot-Pins-Not-Used the
# pins that others stood in for, none where every pin was taken. Its
# Environment is the release's own: LC_ALL and SOURCE_DATE_EPOCH, the
# source tarball's.
#
#   python3 buildinfo.py BUILD-ARCH INSTALLED BUILDINFOS VERSION EPOCH
#
# INSTALLED is dpkg-query's list of the installed packages, a line each:
# status|name|architecture|version|essential. BUILDINFOS has a line for
# each .buildinfo: its path, the tools' packages separated by commas, the
# sysroot's packages and the pins they stand in for (each
# package:arch=version=sha256, separated by commas, or - for none), and the
# names of the files it must give the checksums of.

import hashlib
import os
import sys

from debian import deb822

build_arch, installed_list, buildinfos, release_version, epoch = sys.argv[1:]
release_environment = {"LC_ALL": "C.UTF-8", "SOURCE_DATE_EPOCH": epoch}


def fail(message):
    sys.exit("verify-release: " + message)


installed = {}
essential = set()
with open(installed_list) as lines:
    for line in lines:
        status, name, arch, version, is_essential = line.rstrip("\n").split("|")
        if status != "ii ":
            continue
        if arch not in ("all", build_arch):
            name += ":" + arch
        installed[name] = version
        if is_essential == "yes":
            essential.add(name)
with open(buildinfos) as lines:
    for line in lines:
        path, tools, pins, unused, *named = line.split()
        with open(path) as file:
            info = deb822.BuildInfo(file)
        required = ["Format", "Source", "Binary", "Architecture", "Version", "Checksums-Md5",
                    "Checksums-Sha1", "Checksums-Sha256", "Build-Architecture", "Installed-Build-Depends"]
        missing = [field for field in required if field not in info]
        if missing:
            fail(f"{path} lacks the fields {', '.join(missing)}")
        if info["Format"] != "1.0":
            fail(f"{path} is of Format {info['Format']}, not 1.0")
        if info["Version"] != release_version:
            fail(f"{path} is of version {info['Version']}, not {release_version}")
        environment = {}
        for variable in info.get("Environment", "").strip().splitlines():
            name, _, value = variable.strip().partition("=")
            environment[name] = value.strip('"')
        if environment != release_environment:
            fail(f"{path} gives the Environment {environment}, not the release's own, {release_environment}")
        if info["Build-Architecture"] != build_arch:
            fail(f"{path} was built on {info['Build-Architecture']}, not on this {build_arch} machine")
        for field, key in (("Checksums-Md5", "md5"), ("Checksums-Sha1", "sha1"), ("Checksums-Sha256", "sha256")):
            names = sorted(entry["name"] for entry in info[field])
            if names != sorted(named):
                fail(f"{path}: {field} names {' '.join(names)}, not {' '.join(sorted(named))}")
            for entry in info[field]:
                file = os.path.join(os.path.dirname(path), entry["name"])
                with open(file, "rb") as data:
                    content = data.read()
                if hashlib.new(key, content).hexdigest() != entry[key] or int(entry["size"]) != len(content):
                    fail(f"{path}: {field} gives {entry[key]} {entry['size']} for {file}, which is "
                         f"{hashlib.new(key, content).hexdigest()} {len(content)}")
        listed = {}
        for relation in info.relations["installed-build-depends"]:
            if len(relation) != 1 or relation[0]["version"] is None or relation[0]["version"][0] != "=":
                fail(f"{path}: Installed-Build-Depends has {relation}, not one package at one version")
            package = relation[0]["name"]
            if relation[0]["archqual"]:
                package += ":" + relation[0]["archqual"]
            listed[package] = relation[0]["version"][1]
        for package, version in sorted(listed.items()):
            if installed.get(package) != version:
                fail(f"{path}: Installed-Build-Depends has {package} (= {version}), but "
                     + (f"{installed[package]} is installed" if package in installed else "it is not installed"))
        for package in tools.split(","):
            if package not in listed:
                fail(f"{path}: Installed-Build-Depends lacks {package}, which holds a tool the build ran")
        for package in sorted(essential | {"build-essential"}):
            if package not in listed:
                fail(f"{path}: Installed-Build-Depends lacks {package}, which is "
                     + ("essential" if package in essential else "Debian's build dependency of every package"))
        expected = [] if pins == "-" else [pin.split("=") for pin in pins.split(",")]
        sysroot = [entry.split() for entry in info.get("Sysroot-Packages", "").strip().splitlines()]
        if [entry[:3] for entry in sysroot] != expected or any(not entry[3].isdigit() for entry in sysroot):
            fail(f"{path} gives the Sysroot-Packages {sysroot}, not those taken for the pins of "
                 f"cmake/sysroot-packages for its architecture: {expected}")
        expected_unused = [] if unused == "-" else [pin.split("=") for pin in unused.split(",")]
        listed_unused = [entry.split() for entry in info.get("Sysroot-Pins-Not-Used", "").strip().splitlines()]
        if listed_unused != expected_unused:
            fail(f"{path} gives the Sysroot-Pins-Not-Used {listed_unused}, not the pins that others stand in "
                 f"for: {expected_unused}")
        print(f"verify-release: {path} has the fields, checksums and installed build dependencies of "
              f"deb-buildinfo(5): {len(listed)} packages, {len(essential)} of them essential, with "
              f"{tools.replace(',', ', ')}; {len(expected)} packages unpacked into its sysroot, "
              f"{len(expected) - len(expected_unused)} of them as pinned; "
              f"its Environment is the release's own", file=sys.stderr)
