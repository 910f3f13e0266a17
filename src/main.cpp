/*
 * vantrel: write the compressed payload of an x86 Linux kernel image
 * (bzImage) to standard output, unchanged.
 *
 * The payload is found through the setup header, reported in three lines
 * on standard error, and written straight from a read-only mapping of the
 * image. Nothing outside the image is ever read.
 */

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_header.hpp"

static void write_all(const unsigned char *image, uint32_t from, uint32_t count)
{
	size_t done = 0;

	while (done < count) {
		// Linux moves at most 0x7ffff000 bytes a call, and a write of more
		// than SSIZE_MAX bytes is not defined.
		size_t ask = count - done < SSIZE_MAX ? count - done : SSIZE_MAX;
		ssize_t n = write(STDOUT_FILENO, image + from + done, ask);
		// Short, by that limit, a signal or a full pipe: go on from there.
		if (n >= 0) {
			done += static_cast<size_t>(n);
			continue;
		}
		// A signal came before any byte was written.
		if (errno == EINTR)
			continue;
		// Standard output was left non-blocking by whoever shares it:
		// wait until it takes more.
		if (errno == EAGAIN || errno == EWOULDBLOCK) {
			struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
			if (poll(&out, 1, -1) < 0 && errno != EINTR)
				err(1, "poll");
			continue;
		}
		err(1, "write");
	}
}

int main(int argc, char *argv[])
{
	if (argc != 2)
		errx(1, "usage: vantrel <bzImage>");

	const int fd = open(argv[1], O_RDONLY);
	if (fd < 0)
		err(1, "open");

	struct stat st;
	if (fstat(fd, &st) < 0)
		err(1, "fstat");

	// A 32-bit build sizes files of 4 GiB and more, but cannot map them.
	if (static_cast<uintmax_t>(st.st_size) > SIZE_MAX) {
		errno = EOVERFLOW;
		err(1, "mmap");
	}
	const size_t size = static_cast<size_t>(st.st_size);
	void *const base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	if (base == MAP_FAILED)
		err(1, "mmap");
	const image_view image = {static_cast<const unsigned char *>(base), size};

	const payload_location payload = locate_payload(image);

	fprintf(stderr, "setup sectors %d\n", payload.setup_sects);
	fprintf(stderr, "compressed_payload_offset %x (abs)\n", payload.compressed_payload_offset);
	fprintf(stderr, "compressed_payload_length %x\n", payload.compressed_payload_length);

	if (!payload_in_image(image, payload))
		errx(1, "payload runs past the end of the image");
	write_all(image.data, payload.compressed_payload_offset, payload.compressed_payload_length);
	return 0;
}
