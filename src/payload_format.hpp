// SPDX-License-Identifier: MIT
#ifndef VANTREL_PAYLOAD_FORMAT_HPP
#define VANTREL_PAYLOAD_FORMAT_HPP

#include <cstddef>
#include <cstdint>

// A compression the kernel build can use for its payload, and the command
// that undoes it from standard input to standard output.
struct payload_format {
	const char *name;
	const char *argv[7]; // ended by a null pointer
	// Whether the build appended the 4-byte size after the compressed
	// stream, which the command must not be given. gzip's stream ends in
	// that size of its own.
	bool has_trailer;
};

// The format whose magic bytes begin the payload, or null when none does
// or the payload is too short to hold them and its size.
const payload_format *detect_format(const unsigned char *payload, std::size_t length);

// The uncompressed size that the payload's last 4 bytes give, little-endian.
std::uint32_t uncompressed_size(const unsigned char *payload, std::size_t length);

#endif
