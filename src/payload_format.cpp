// SPDX-License-Identifier: MIT
#include "payload_format.hpp"

#include <cstring>

namespace {

struct magic {
	const char *bytes;
	// Given apart from the bytes because the xz and lzma magics hold null bytes, where strlen
	// would stop.
	std::size_t length;
	payload_format format;
};

constexpr std::size_t size_length = 4;

const magic magics[] = {
	{"\x28\xb5\x2f\xfd", 4, {"zstd", codec::zstd, true}},
	{"\x02\x21\x4c\x18", 4, {"lz4", codec::lz4, true}},
	{"\xfd\x37\x7a\x58\x5a\x00", 6, {"xz", codec::xz, true}},
	{"\x5d\x00\x00", 3, {"lzma", codec::lzma, true}},
	{"\x42\x5a\x68", 3, {"bzip2", codec::bzip2, true}},
	{"\x89\x4c\x5a\x4f", 4, {"lzo", codec::lzo, true}},
	{"\x1f\x8b", 2, {"gzip", codec::gzip, false}},
};

} // namespace

const payload_format *detect_format(const unsigned char *payload, std::size_t length)
{
	// Room for the size is asked for too: gzip's 2 bytes match only from a length of 6, so
	// uncompressed_size can read the last 4 of any payload matched here.
	for (const magic &m : magics)
		if (length >= m.length + size_length && std::memcmp(payload, m.bytes, m.length) == 0)
			return &m.format;
	return nullptr;
}

std::uint32_t le32(const unsigned char *bytes)
{
	// Widened before the shift: a byte of 0x80 or more, promoted to int, would overflow it at 24.
	return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
	       static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint32_t uncompressed_size(const unsigned char *payload, std::size_t length)
{
	return le32(payload + length - size_length);
}
