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

// Ends the run with its report when descriptor 1 is a terminal or the image.
void check_output(const mapped_image &image);

// Widens a pipe or FIFO on `fd` to carry `length` bytes, up to a chunk, at a time.
void widen_pipe(int fd, std::uint32_t length);

// Writes all `size` bytes of `data` to `fd`, whether it is non-blocking or
// not, waiting for it whenever it is full, and ends the run with the
// "write" report when it stays full. `most` is as much as one write may
// take: a datagram socket that takes less halves it, for the next calls
// too. Returns 0, or the errno of a write that failed otherwise.
int write_all(int fd, const unsigned char *data, std::size_t size, std::size_t &most);

// Ends the run with its report when the image is no longer the file it was,
// or is shorter than `end`, or, with `read_failed`, when a read of it failed.
void check_image(const mapped_image &image, std::size_t end, bool read_failed);

// Writes the payload to `fd` straight from the mapping, then checks that the
// image is still the file it was. Each failure ends the run with its report.
void write_payload(int fd, const mapped_image &image, payload_location payload);

#endif
