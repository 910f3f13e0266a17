// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the lzop reader, block after block, into a small
// buffer. AddressSanitizer catches any access outside the input or the
// buffer; the checks below catch a size, or a place in the input, that
// the reader gives out of bounds.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lzo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// Small, so that many blocks are larger than it.
	constexpr std::size_t room = 4096;
	const std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
	lzop_reader reader{data, data + size};
	std::size_t decoded = 0;
	lzop_result result;
	while ((result = lzop_next(reader, out.get(), room, decoded)) == lzop_result::block)
		if (decoded == 0 || decoded > room || reader.at < data || reader.at > data + size)
			std::abort();
	if (decoded != 0)
		std::abort();
	if (result == lzop_result::end && lzop_next(reader, out.get(), room, decoded) != lzop_result::end)
		std::abort();
	return 0;
}
