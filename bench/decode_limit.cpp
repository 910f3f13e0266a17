// SPDX-License-Identifier: MIT
// bench/run's limit for vantrel-unpack: a payload's stream decoded whole into
// memory, in one process, by the library vantrel-unpack decodes it with, in
// that library's plainest calls; its size checked against the trailer, and
// nothing written.
//
//   decode_limit PAYLOAD
#include <err.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "lzo.hpp"
#include "payload_format.hpp"

namespace {

// zlib and libbz2 count in unsigned int, lz4 in int: a payload's sizes fit
// but for the room of a kernel of 4 GiB less a byte, one byte past its size.
template <typename count> count capped(std::size_t size)
{
	constexpr auto most = static_cast<std::size_t>(std::numeric_limits<count>::max());
	return static_cast<count>(size < most ? size : most);
}

std::size_t decode_zstd(const unsigned char *in, std::size_t size, unsigned char *out, std::size_t room)
{
	ZSTD_DCtx *const context = ZSTD_createDCtx();
	if (!context)
		errx(1, "zstd: no context");
	const std::size_t decoded = ZSTD_decompressDCtx(context, out, room, in, size);
	if (ZSTD_isError(decoded))
		errx(1, "zstd: %s", ZSTD_getErrorName(decoded));
	return decoded;
}

// xz's stream decoder or lzma's, already set up, over the whole stream.
std::size_t run_lzma(const char *name, lzma_stream &stream, lzma_ret setup, const unsigned char *in, std::size_t size,
		     unsigned char *out, std::size_t room)
{
	if (setup != LZMA_OK)
		errx(1, "%s: decoder setup failed (%d)", name, static_cast<int>(setup));
	stream.next_in = in;
	stream.avail_in = size;
	stream.next_out = out;
	stream.avail_out = room;
	const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
	if (ret != LZMA_STREAM_END || stream.avail_in != 0)
		errx(1, "%s: the stream does not decode (%d)", name, static_cast<int>(ret));
	return static_cast<std::size_t>(stream.total_out);
}

std::size_t decode_gzip(const unsigned char *in, std::size_t size, unsigned char *out, std::size_t room)
{
	z_stream stream = {};
	// 16: the gzip wrapper alone.
	if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
		errx(1, "gzip: inflateInit2 failed");
	stream.next_in = const_cast<Bytef *>(in);
	stream.avail_in = capped<uInt>(size);
	stream.next_out = out;
	stream.avail_out = capped<uInt>(room);
	const int ret = inflate(&stream, Z_FINISH);
	if (ret != Z_STREAM_END || stream.avail_in != 0)
		errx(1, "gzip: the stream does not decode (%d)", ret);
	return stream.total_out;
}

std::size_t decode_bzip2(const unsigned char *in, std::size_t size, unsigned char *out, std::size_t room)
{
	unsigned decoded = capped<unsigned>(room);
	const int ret = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(out), &decoded,
						   reinterpret_cast<char *>(const_cast<unsigned char *>(in)),
						   capped<unsigned>(size), 0, 0);
	if (ret != BZ_OK)
		errx(1, "bzip2: the stream does not decode (%d)", ret);
	return decoded;
}

// lz4's legacy frame: its magic, then blocks, each its compressed size and
// its data; the magic again begins another frame.
std::size_t decode_lz4(const unsigned char *in, std::size_t size, unsigned char *out, std::size_t room)
{
	constexpr std::uint32_t legacy_magic = 0x184c2102;
	const unsigned char *at = in;
	const unsigned char *const end = in + size;
	std::size_t decoded = 0;
	while (at < end) {
		if (end - at < 4)
			errx(1, "lz4: the stream ends inside a block's size");
		const std::uint32_t length = le32(at);
		at += 4;
		if (length == legacy_magic)
			continue;
		if (length > static_cast<std::size_t>(end - at))
			errx(1, "lz4: the stream ends inside a block");
		const int n =
			LZ4_decompress_safe(reinterpret_cast<const char *>(at), reinterpret_cast<char *>(out + decoded),
					    capped<int>(length), capped<int>(room - decoded));
		if (n < 0)
			errx(1, "lz4: a block does not decode");
		decoded += static_cast<std::size_t>(n);
		at += length;
	}
	return decoded;
}

std::size_t decode_lzo(const unsigned char *in, std::size_t size, unsigned char *out, std::size_t room)
{
	lzop_reader reader = {in, in + size};
	std::size_t decoded = 0;
	for (;;) {
		std::size_t block = 0;
		const lzop_result result = lzop_next(reader, out + decoded, room - decoded, block);
		if (result == lzop_result::end)
			return decoded;
		if (result != lzop_result::block)
			errx(1, "lzo: the stream does not decode (%d)", static_cast<int>(result));
		decoded += block;
	}
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc != 2)
		errx(1, "usage: decode_limit PAYLOAD");
	const int fd = open(argv[1], O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) < 0)
		err(1, "%s", argv[1]);
	const auto length = static_cast<std::size_t>(st.st_size);
	void *const mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
	if (mapped == MAP_FAILED)
		err(1, "mmap");
	const auto *const payload = static_cast<const unsigned char *>(mapped);
	const payload_format *const format = detect_format(payload, length);
	if (!format)
		errx(1, "unknown payload format");
	const std::uint32_t expected = uncompressed_size(payload, length);
	const std::size_t size = format->has_trailer ? length - 4 : length;

	// A byte more than the trailer's size, so that a stream that decodes
	// to more shows; untouched until decoded into, as a decompressor's
	// own buffers are.
	const std::size_t room = std::size_t{expected} + 1;
	void *const kernel = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (kernel == MAP_FAILED)
		err(1, "mmap");
	auto *const out = static_cast<unsigned char *>(kernel);

	std::size_t decoded = 0;
	lzma_stream stream = LZMA_STREAM_INIT;
	switch (format->kind) {
	case codec::zstd:
		decoded = decode_zstd(payload, size, out, room);
		break;
	case codec::xz:
		decoded = run_lzma("xz", stream, lzma_stream_decoder(&stream, UINT64_MAX, 0), payload, size, out, room);
		break;
	case codec::lzma:
		decoded = run_lzma("lzma", stream, lzma_alone_decoder(&stream, UINT64_MAX), payload, size, out, room);
		break;
	case codec::gzip:
		decoded = decode_gzip(payload, size, out, room);
		break;
	case codec::bzip2:
		decoded = decode_bzip2(payload, size, out, room);
		break;
	case codec::lz4:
		decoded = decode_lz4(payload, size, out, room);
		break;
	case codec::lzo:
		decoded = decode_lzo(payload, size, out, room);
		break;
	}
	if (decoded != expected)
		errx(1, "%s: decoded %zu bytes, but the payload's trailer says %u", format->name, decoded,
		     static_cast<unsigned>(expected));
	return 0;
}
