// SPDX-License-Identifier: MIT
#ifndef VANTREL_IMAGE_FILE_HPP
#define VANTREL_IMAGE_FILE_HPP

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include "image_header.hpp"

// An image file opened read-only and mapped whole, with the fstat taken
// before the mapping: what the change check compares against.
struct mapped_image {
	int fd;
	struct stat st;
	image_view view;
};

// Opens, sizes and maps the image at `path`, and sets up the report of a
// page that cannot be read. Each failure ends the run with its report.
mapped_image map_image(const char *path);

// Ends the run with its report when the image is no longer the file it was,
// or is shorter than `end`, or, with `read_failed`, when a read of it failed.
void check_image(const mapped_image &image, std::size_t end, bool read_failed);

// Writes the payload to `fd` straight from the mapping, then checks that the
// image is still the file it was. Each failure ends the run with its report.
void write_payload(int fd, const mapped_image &image, payload_location payload);

#endif
