// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the header reader and the payload-range decision.
// AddressSanitizer catches any read outside the input; the checks below
// catch a range accepted that does not lie inside it.

#include <cstdint>
#include <cstdlib>

#include "image_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const image_view image = {data, size};
	const payload_location payload = locate_payload(image);
	if (!payload_in_image(image, payload) || payload.compressed_payload_length == 0)
		return 0;

	const std::uint64_t end = std::uint64_t{payload.compressed_payload_offset} + payload.compressed_payload_length;
	if (end > size)
		std::abort();
	// Read the range as the write would.
	volatile unsigned char last = 0;
	for (std::uint64_t at = payload.compressed_payload_offset; at < end; at++)
		last = data[at];
	(void)last;
	return 0;
}
