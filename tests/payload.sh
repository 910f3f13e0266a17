# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2154
#
# Sourced by the payload tests and the benchmark. The caller sets the arrays
# `vantrel` and `vantrel_unpack` to the commands that run the tools (an
# emulator may come first) and `work` to a scratch directory, and its own
# shell options.

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

le32() {
	printf %b "$(printf '\\0%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"
}

# make_image IMAGE PAYLOAD SETUP_SECTS PAYLOAD_OFFSET: the payload lands at
# (SETUP_SECTS + 1) * 512 + PAYLOAD_OFFSET, with other data after it.
make_image() {
	local image=$1 payload=$2 setup_sects=$3 payload_offset=$4
	head -c $(((setup_sects + 1) * 512 + payload_offset)) /dev/zero >"$image"
	printf %b "$(printf '\\0%03o' "$setup_sects")" | dd of="$image" bs=1 seek=$((0x1f1)) conv=notrunc status=none
	{ le32 "$payload_offset"; le32 "$(stat -c %s "$payload")"; } |
		dd of="$image" bs=1 seek=$((0x248)) conv=notrunc status=none
	cat "$payload" >>"$image"
	head -c 4096 /dev/urandom >>"$image"
}

# The compression of a payload, from its magic bytes.
payload_format() {
	case $(od -An -tx1 -N6 "$1" | tr -d ' \n') in
	1f8b*) echo gzip ;;
	425a68*) echo bzip2 ;;
	5d0000*) echo lzma ;;
	fd377a585a00) echo xz ;;
	894c5a4f*) echo lzo ;;
	02214c18*) echo lz4 ;;
	28b52ffd*) echo zstd ;;
	*) echo unknown ;;
	esac
}

# Undoes a payload's compression onto standard output. Every format but gzip
# is followed by the 4-byte size that the kernel build appends, which the
# decompressors would take for trailing garbage.
decompress() {
	local format
	format=$(payload_format "$1")
	case $format in
	gzip) decompress_stream gzip <"$1" ;;
	unknown) return 1 ;;
	*) head -c -4 "$1" | decompress_stream "$format" ;;
	esac
}

# Undoes a stream of the format FORMAT, from standard input to standard
# output, as the format's own decompressor does.
decompress_stream() {
	case $1 in
	gzip) gzip -dc ;;
	bzip2) bzip2 -dc ;;
	lzma) xz --format=lzma -dc ;;
	xz) xz -dc ;;
	lzo) lzop -dc ;;
	lz4) lz4 -dc ;;
	zstd) zstd -qdc ;;
	*) return 1 ;;
	esac
}

# The command with which Linux 6.12's build compresses the kernel in FORMAT,
# reading standard input: scripts/Makefile.lib (cmd_gzip, cmd_bzip2,
# cmd_lzma, cmd_lzo, cmd_lz4, cmd_zstd22) and, for x86's xz,
# scripts/xz_wrap.sh, whose 128 MiB dictionary the kernel's own decoder
# pays nothing for. A change of the build's is made here.
build_command() {
	case $1 in
	gzip) echo "gzip -n -f -9" ;;
	bzip2) echo "bzip2 -9" ;;
	lzma) echo "lzma -9" ;;
	xz) echo "xz --check=crc32 --threads=1 --x86 --lzma2=dict=128MiB" ;;
	lzo) echo "lzop -9" ;;
	lz4) echo "lz4 -l -9" ;;
	zstd) echo "zstd -22 --ultra" ;;
	*) return 1 ;;
	esac
}

# Compresses standard input onto standard output as build_command says.
build_compress() {
	local command
	command=$(build_command "$1")
	$command
}

# The command that undoes a format's compression.
decompressor() {
	case $1 in
	lzma) echo xz ;;
	lzo) echo lzop ;;
	*) echo "$1" ;;
	esac
}

le32_trailer() {
	tail -c 4 "$1" | od -An -tu4 --endian=little | tr -d ' '
}

# Runs vantrel on an image, expecting success, and leaves the payload in
# $work/payload, the decompressed kernel in $work/kernel and the header values
# in $setup_sects, $offset and $length (hexadecimal, as printed).
extract() {
	local image=$1 status=0
	"${vantrel[@]}" "$image" >"$work/payload" 2>"$work/err" || status=$?
	[ "$status" = 0 ] || fail "$image: exit status $status: $(cat "$work/err")"
	local pattern='^setup sectors ([0-9]+)
compressed_payload_offset ([0-9a-f]+) \(abs\)
compressed_payload_length ([0-9a-f]+)$'
	if ! [[ $(<"$work/err") =~ $pattern ]] || [ "$(wc -l <"$work/err")" != 3 ]; then
		fail "$image: standard error: $(cat "$work/err")"
	fi
	# shellcheck disable=SC2034 # for the caller
	setup_sects=${BASH_REMATCH[1]} offset=${BASH_REMATCH[2]} length=${BASH_REMATCH[3]}
	[ "$(stat -c %s "$work/payload")" = $((16#$length)) ] || fail "$image: payload is not $length bytes"
	decompress "$work/payload" >"$work/kernel" || fail "$image: $(payload_format "$work/payload") payload does not decompress"
	[ "$(le32_trailer "$work/payload")" = "$(stat -c %s "$work/kernel")" ] ||
		fail "$image: decompressed size differs from the payload's trailer"
}

# Runs vantrel-unpack on an image, leaving its standard output in
# $work/unpacked, its standard error in $work/unpack-err and its exit status
# in $unpack_status.
# shellcheck disable=SC2034 # for the caller
unpack() {
	unpack_status=0
	"${vantrel_unpack[@]}" "$1" >"$work/unpacked" 2>"$work/unpack-err" || unpack_status=$?
}
