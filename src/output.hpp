// SPDX-License-Identifier: MIT
// Standard output, as both commands write it: checked before the first
// byte, widened where it is a pipe, and written whole.
#ifndef VANTREL_OUTPUT_HPP
#define VANTREL_OUTPUT_HPP

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include "image_file.hpp"

// As much as is written at a time.
constexpr std::size_t chunk_size = 1 << 20;

// Calls in a row that take nothing, from an output that poll calls ready or
// that answers EINTR, before a command gives up. The naps between them
// double from 1 ms to 128 ms: about a second in all, a few dozen calls.
constexpr unsigned stall_limit = 15;

// Ends the run with its report when descriptor 1 is a terminal or the image.
void check_output(const mapped_image &image);

// Widens a pipe or FIFO on `fd` to carry `length` bytes, up to a chunk, at a time.
void widen_pipe(int fd, std::uint32_t length);

// Whether two stats are of one file, by device and inode.
bool same_file(const struct stat &a, const struct stat &b);

// What writing to a descriptor does to the image, as far as can be told: a
// loop device's way down to its file may be hidden.
enum image_match { not_the_image, the_image, maybe_the_image };

// Whether writing to descriptor `fd` writes into the image that `image_fd`
// reads and `image` describes: the same file under any name, or a loop
// device over it, also through loop devices stacked on one another.
image_match is_the_image(int fd, int image_fd, const struct stat &image);

// A descriptor written to whole, whether it is non-blocking or not.
struct writer {
	int fd;
	// As much as one write may take: a datagram socket that takes less
	// halves it, for the next writes too.
	std::size_t most;
};

// What stopped write_all: the call that failed ("write", "poll") and its
// errno, 0 where a write took nothing and said no error; none where all
// was written.
struct write_failure {
	const char *call;
	int error;
};

// Writes all `size` bytes of `data`, waiting whenever the output is full,
// and gives up when it stays full (EAGAIN) or interrupted (EINTR), or when
// a write fails otherwise.
write_failure write_all(writer &out, const unsigned char *data, std::size_t size);

// Ends the run with the report of `failure`.
[[noreturn]] void write_failed(write_failure failure);

#endif
