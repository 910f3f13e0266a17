// SPDX-License-Identifier: MIT
#ifndef VANTREL_PAYLOAD_FORMAT_HPP
#define VANTREL_PAYLOAD_FORMAT_HPP

#include <cstddef>
#include <cstdint>

// The compressions the kernel build can use for its payload.
enum class codec { zstd, lz4, xz, lzma, bzip2, lzo, gzip };

struct payload_format {
	const char *name;
	codec kind;
	// Whether the build appended the 4-byte size after the compressed
	// stream, which is not part of it. gzip's stream ends in that size of
	// its own.
	bool has_trailer;
};

// As many bytes as the longest magic.
constexpr std::size_t longest_magic = 6;

// The compressed stream inside the payload, and what it must decode to.
struct kernel_stream {
	const payload_format *format;
	const unsigned char *bytes;
	std::size_t size;
	std::uint32_t trailer_size; // the size that the payload ends with
	std::size_t end;	    // where the payload ends in the image
};

// The format whose magic bytes begin the payload, or null when none does
// or the payload is too short to hold them and its size.
const payload_format *detect_format(const unsigned char *payload, std::size_t length);

// The 4 bytes at `bytes`, little-endian, on any host.
std::uint32_t le32(const unsigned char *bytes);

// The uncompressed size that the payload's last 4 bytes give, little-endian.
std::uint32_t uncompressed_size(const unsigned char *payload, std::size_t length);

#endif
