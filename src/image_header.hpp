// SPDX-License-Identifier: MIT
#ifndef VANTREL_IMAGE_HEADER_HPP
#define VANTREL_IMAGE_HEADER_HPP

#include <cstddef>
#include <cstdint>

// The bytes of a whole kernel image, as mapped from its file.
struct image_view {
	const unsigned char *data;
	std::size_t size;
};

// Where the compressed payload lies, counted from the start of the file.
struct payload_location {
	std::uint8_t setup_sects;
	std::uint32_t compressed_payload_offset;
	std::uint32_t compressed_payload_length;
};

payload_location locate_payload(image_view image);

// Whether every byte of the payload lies inside the image.
bool payload_in_image(image_view image, payload_location payload);

#endif
