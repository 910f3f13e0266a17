// SPDX-License-Identifier: MIT
#include "payload_format.hpp"

#include <cstring>

namespace {

struct magic {
	const char *bytes;
	std::size_t length;
	payload_format format;
};

constexpr std::size_t size_length = 4;

// Each decompressor reads standard input and writes standard output, quiet
// but for its errors: bzip2 is so as it is, and its -q silences them too.
const magic magics[] = {
	{"\x28\xb5\x2f\xfd", 4, {"zstd", {"zstd", "-d", "-q", "-c"}, true}},
	{"\x02\x21\x4c\x18", 4, {"lz4", {"lz4", "-d", "-q", "-c"}, true}},
	{"\xfd\x37\x7a\x58\x5a\x00", 6, {"xz", {"xz", "-d", "-q", "-c"}, true}},
	{"\x5d\x00\x00", 3, {"lzma", {"xz", "-F", "lzma", "-d", "-q", "-c"}, true}},
	{"\x42\x5a\x68", 3, {"bzip2", {"bzip2", "-d", "-c"}, true}},
	{"\x89\x4c\x5a\x4f", 4, {"lzo", {"lzop", "-d", "-q", "-c"}, true}},
	{"\x1f\x8b", 2, {"gzip", {"gzip", "-d", "-q", "-c"}, false}},
};

} // namespace

const payload_format *detect_format(const unsigned char *payload, std::size_t length)
{
	for (const magic &m : magics)
		if (length >= m.length + size_length && std::memcmp(payload, m.bytes, m.length) == 0)
			return &m.format;
	return nullptr;
}

std::uint32_t uncompressed_size(const unsigned char *payload, std::size_t length)
{
	const unsigned char *const size = payload + length - size_length;
	return static_cast<std::uint32_t>(size[0]) | static_cast<std::uint32_t>(size[1]) << 8 |
	       static_cast<std::uint32_t>(size[2]) << 16 | static_cast<std::uint32_t>(size[3]) << 24;
}
