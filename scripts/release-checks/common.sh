# SPDX-License-Identifier: MIT
# shellcheck shell=sh disable=SC2034 # the facts it sets are for the checks
#
# Sourced by each check of scripts/verify-release, which then runs at the
# top of the tree with a scratch directory of its own, `scratch`, removed
# when it exits: how a check fails, where the release's files are, what
# the machine must give, and what more than one check does. Its functions
# print what they find, and set nothing; those that run in a subshell of
# their own, ( ... ), fail by exiting it, which ends a check that runs them
# as a command or in an assignment.
set -eu
cd "$(dirname "$0")/../.."

say() {
	echo "verify-release: $*" >&2
}
fail() {
	say "$@"
	exit 1
}

scratch=$(mktemp -d)
tmpfs=
cleanup() {
	case $tmpfs in
	/dev/shm/*) rm -rf "$tmpfs" ;;
	"$scratch/tmpfs") umount "$tmpfs" ;;
	esac
	rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# What the machine must give, which the machine check says first. Under
# VANTREL_CI=true, a machine that lacks it fails.
ci_needs() { # WHY
	[ "${VANTREL_CI:-}" != true ] || fail "$1"
}
# The second release is made on tmpfs where dist/ was made on disk: prints
# a directory there, or nothing where none can be had.
no_tmpfs="no tmpfs to release on"
tmpfs_dir() {
	if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
		mktemp -d /dev/shm/vantrel-verify.XXXXXX
	elif [ "$(id -u)" = 0 ] && mkdir "$scratch/tmpfs" && mount -t tmpfs tmpfs "$scratch/tmpfs"; then
		echo "$scratch/tmpfs"
	fi
}
# reprotest varies the host and domain names in a user namespace of the
# build's own (unshare -r --uts), which the kernel refuses to a process in
# a chroot, and which a kernel may have turned off.
no_user_namespace="no user namespace can be made here (in a chroot, the kernel refuses them), so reprotest cannot vary the host and domain names"
user_namespace() {
	unshare -r --uts true 2>/dev/null
}
# The source tarball's tests run offline, in a network namespace.
no_network_namespace="unshare -n cannot take the network away here"
network_namespace() {
	unshare -n true 2>/dev/null
}

host=$(dpkg --print-architecture)
# The -dev packages of the compression libraries, one a line.
dev_packages=$(awk '!/^#/ && NF { print $3 }' cmake/decoder-libraries)
# The build of a Debian architecture: the host's is the release preset's.
build_of() { # ARCH
	if [ "$1" = "$host" ]; then
		echo build/dist-release
	else
		echo "build/dist-$1"
	fi
}

# Prints the release's version, that of the host's package in dist/,
# failing unless dist/ holds it, its SHA256SUMS and its source tarball.
release_version() (
	[ -f dist/SHA256SUMS ] || fail "dist/SHA256SUMS is missing: scripts/release makes the release"
	deb=$(find dist -maxdepth 1 -name "vantrel_*_$host.deb")
	[ -f "$deb" ] || fail "dist/ holds not one package for $host, the host's architecture, but: ${deb:-none}"
	version=$(dpkg-deb -f "$deb" Version) || fail "dpkg-deb cannot read the Version of $deb"
	[ -f "dist/vantrel-$version.tar.gz" ] || fail "dist/vantrel-$version.tar.gz, the source tarball, is missing"
	echo "$version"
)
# Prints the path of each architecture's package of VERSION in dist/, one
# a line.
release_packages() ( # VERSION
	for arch in $(scripts/architectures listed); do
		echo "dist/vantrel_${1}_$arch.deb"
	done
)
# Unpacks the source tarball of VERSION into the scratch directory, and
# prints its tree.
unpack_source() ( # VERSION
	tar -xzf "dist/vantrel-$1.tar.gz" -C "$scratch" || fail "tar cannot unpack dist/vantrel-$1.tar.gz"
	echo "$scratch/vantrel-$1"
)

# Installs BUILD under PREFIX, a directory of its own, by its install rules.
install_build() { # BUILD PREFIX
	rm -rf "$2"
	cmake --install "$1" --prefix "$2" >"$scratch/log" 2>&1 || fail "cmake --install $1: $(cat "$scratch/log")"
}
# Fails unless PROGRAM is static and protected: read-only relocations, a
# static PIE bound at load time or a plain static executable. Prints what
# it found.
check_program() ( # PROGRAM
	program=$1
	LC_ALL=C readelf -hlW "$program" >"$scratch/headers" || fail "readelf cannot read $program"
	if grep 'program interpreter' "$scratch/headers" >"$scratch/found"; then
		fail "$program is not static: $(cat "$scratch/found")"
	fi
	grep -q GNU_RELRO "$scratch/headers" || fail "$program has no GNU_RELRO segment: no read-only relocations"
	type=$(awk '$1 == "Type:" { print $2 }' "$scratch/headers")
	case $type in
	DYN)
		LC_ALL=C readelf -dW "$program" >"$scratch/dynamic" || fail "readelf cannot read the dynamic section of $program"
		grep -q '(FLAGS) *BIND_NOW' "$scratch/dynamic" ||
			fail "$program is a static PIE not bound at load time: its dynamic section has no BIND_NOW flag," \
				"only: $(grep FLAGS "$scratch/dynamic" | tr -s ' ' | tr '\n' ';')"
		echo "static PIE, BIND_NOW, RELRO"
		;;
	EXEC) echo "static, RELRO" ;;
	*) fail "$program is of ELF type \"$type\", not an executable" ;;
	esac
)
# Fails unless every object of the programs in BUILD, each src/*.cpp.o,
# was compiled with the stack protector, _FORTIFY_SOURCE and optimisation,
# as compile_commands.json gives its flags, the last of each kind deciding;
# and unless each object that calls a function of printf's family calls its
# fortified form, as _FORTIFY_SOURCE=2 and above make every such call. An
# object with no buffer on its stack and no call of a fortified function
# (lzo.cpp.o, whose copies are plain memcpy) shows neither in its symbols,
# so its flags are what tells.
check_objects() ( # BUILD
	objects=$(find "$1/CMakeFiles" -path '*/src/*.cpp.o' | sort)
	[ -n "$objects" ] || fail "$1 has no objects of the programs"
	# shellcheck disable=SC2086 # one object a word
	python3 - "$1" $objects <<'EOF' || fail "$1: objects built without the hardening"
import json, os, re, shlex, sys

build, objects = sys.argv[1], sys.argv[2:]
try:
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
except OSError as e:
    sys.exit(f"verify-release: {build}: no compile_commands.json: {e.strerror}")
flags = {}
for entry in commands:
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    if "-o" in words:
        output = os.path.normpath(os.path.join(entry["directory"], words[words.index("-o") + 1]))
        flags[output] = words
bad = []
for obj in objects:
    words = flags.get(os.path.normpath(os.path.abspath(obj)))
    if words is None:
        bad.append(f"{obj}: not in compile_commands.json")
        continue
    protector = [w for w in words if re.fullmatch(r"-f(no-)?stack-protector(-strong|-all)?", w)]
    if not protector or protector[-1].startswith("-fno-"):
        bad.append(f"{obj}: built without the stack protector")
    fortify = [w for w in words if re.fullmatch(r"-[DU]_FORTIFY_SOURCE(=.*)?", w)]
    if not fortify or not re.fullmatch(r"-D_FORTIFY_SOURCE=[1-3]", fortify[-1]):
        bad.append(f"{obj}: built without _FORTIFY_SOURCE")
    level = [w for w in words if re.fullmatch(r"-O.*", w)]
    if not level or level[-1] == "-O0":
        bad.append(f"{obj}: built without optimisation, which _FORTIFY_SOURCE needs")
for line in bad:
    print(f"verify-release: {line}", file=sys.stderr)
sys.exit(1 if bad else 0)
EOF
	for object in $objects; do
		nm "$object" >"$scratch/symbols" || fail "nm cannot read $object"
		plain=$(grep -Eo ' U v?[fds]?n?printf$' "$scratch/symbols" | head -n 1 || true)
		[ -z "$plain" ] || fail "$object calls${plain# U} unfortified: it is built without _FORTIFY_SOURCE=2"
	done
)
# Fails unless each program that the install rules of BUILD put in bin/ is
# as check_program wants, and its objects as check_objects wants. Prints
# what check_program found, and the programs' names ("static, RELRO:
# vantrel vantrel-unpack"); one kind for all, else the last.
check_hardened() ( # BUILD
	install_build "$1" "$scratch/programs"
	names=
	for program in "$scratch"/programs/bin/*; do
		[ -f "$program" ] || fail "the install rules of $1 put no program in bin/"
		kind=$(check_program "$program")
		names="$names ${program##*/}"
	done
	check_objects "$1"
	echo "$kind:$names"
)
# Fails unless lintian finds nothing in PACKAGE, called WHAT. lintian leaves
# caches in TMPDIR. Only the override may be left.
check_lintian() ( # PACKAGE WHAT
	status=0
	TMPDIR=$scratch lintian -EvIL +pedantic "$1" >"$scratch/lintian" 2>"$scratch/lintian-log" || status=$?
	if [ $status != 0 ] || [ -s "$scratch/lintian" ]; then
		fail "lintian on $2: exit status $status:" \
			"$(cat "$scratch/lintian")" "$([ $status = 0 ] || cat "$scratch/lintian-log")"
	fi
)
