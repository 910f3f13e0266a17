// SPDX-License-Identifier: MIT
#include "image_header.hpp"

namespace {

constexpr std::size_t setup_sects_at = 0x1f1;
constexpr std::size_t payload_offset_at = 0x248;
constexpr std::size_t payload_length_at = 0x24c;
constexpr std::uint32_t sector_size = 512;

// A file shorter than the header reads as if padded with zeros, as it does
// through a page-sized mapping, but nothing past its end is touched.
std::uint8_t byte_at(image_view image, std::size_t at)
{
	return at < image.size ? image.data[at] : 0;
}

std::uint32_t le32_at(image_view image, std::size_t at)
{
	return static_cast<std::uint32_t>(byte_at(image, at)) |
	       static_cast<std::uint32_t>(byte_at(image, at + 1)) << 8 |
	       static_cast<std::uint32_t>(byte_at(image, at + 2)) << 16 |
	       static_cast<std::uint32_t>(byte_at(image, at + 3)) << 24;
}

} // namespace

payload_location locate_payload(image_view image)
{
	const std::uint8_t setup_sects = byte_at(image, setup_sects_at);
	const std::uint32_t payload_offset = le32_at(image, payload_offset_at);

	// The boot sector and the setup sectors come before the protected-mode
	// kernel, from which payload_offset counts. The sum is 32-bit and wraps
	// on purpose: that is how the header's own arithmetic is defined.
	const std::uint32_t kernel_start = (setup_sects + 1u) * sector_size;
	return {setup_sects, payload_offset + kernel_start, le32_at(image, payload_length_at)};
}

bool payload_in_image(image_view image, payload_location payload)
{
	// In 64 bits, offset + length cannot wrap back inside the image.
	const std::uint64_t end = std::uint64_t{payload.compressed_payload_offset} + payload.compressed_payload_length;
	return payload.compressed_payload_length == 0 || end <= image.size;
}
