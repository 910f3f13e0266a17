// SPDX-License-Identifier: MIT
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
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_header.hpp"

static const char image_unreadable[] = "image shrank or could not be read";

// 1 MiB: prefaulted, 256 KiB to 16 MiB all keep pace with dd into a file; less stays resident.
static const size_t chunk_size = 1 << 20;

static void put_stderr(const char *text)
{
	// Nothing is left to tell if standard error fails as well.
	if (write(STDERR_FILENO, text, strlen(text)) < 0)
		return;
}

// A page of the mapping that the file no longer covers, or that its storage
// cannot read, faults when the tool touches it. The report is the one errx
// gives, made of async-signal-safe calls only.
static void on_sigbus(int)
{
	put_stderr(program_invocation_short_name);
	put_stderr(": ");
	put_stderr(image_unreadable);
	put_stderr("\n");
	_exit(1);
}

static void write_all(const unsigned char *image, uint32_t from, uint32_t count)
{
	// madvise takes a writable pointer, but only ever reads or drops pages.
	unsigned char *const mapped = const_cast<unsigned char *>(image);
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	size_t at = from;
	const size_t end = size_t{from} + count;
	size_t dropped = 0;

	while (at < end) {
		const size_t ask = end - at < chunk_size ? end - at : chunk_size;
		// Mapping the chunk's pages in one call is cheaper than faulting
		// them in one by one inside write. Kernels before 5.14 answer
		// EINVAL; then write faults them in as before.
		const size_t first = at / page * page;
		if (madvise(mapped + first, at + ask - first, MADV_POPULATE_READ) < 0 && errno == EFAULT)
			errx(1, image_unreadable);
		const ssize_t n = write(STDOUT_FILENO, image + at, ask);
		// Short, by a signal or a full pipe: go on from there.
		if (n >= 0) {
			at += static_cast<size_t>(n);
			// Let go of the whole pages already written, so that memory
			// stays flat whatever the payload's size. The mapping stays;
			// the file's cache keeps the pages for whoever reads them next.
			const size_t behind = at / page * page;
			if (behind > dropped) {
				madvise(mapped + dropped, behind - dropped, MADV_DONTNEED);
				dropped = behind;
			}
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
		// The bytes come from the mapping, which stays in place: a fault
		// there means the file shrank or its pages could not be read.
		if (errno == EFAULT)
			errx(1, image_unreadable);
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

	struct sigaction bus = {};
	bus.sa_handler = on_sigbus;
	if (sigaction(SIGBUS, &bus, nullptr) < 0)
		err(1, "sigaction");

	const payload_location payload = locate_payload(image);

	fprintf(stderr, "setup sectors %d\n", payload.setup_sects);
	fprintf(stderr, "compressed_payload_offset %x (abs)\n", payload.compressed_payload_offset);
	fprintf(stderr, "compressed_payload_length %x\n", payload.compressed_payload_length);

	if (!payload_in_image(image, payload))
		errx(1, "payload runs past the end of the image");
	// The payload is compressed data from an outside file: on a terminal its
	// bytes would act as control sequences.
	if (payload.compressed_payload_length != 0 && isatty(STDOUT_FILENO))
		errx(1, "standard output is a terminal; redirect it to a file or a pipe");
	write_all(image.data, payload.compressed_payload_offset, payload.compressed_payload_length);

	// Some file systems (NFS, FUSE, CIFS) report a failed write only here.
	// A descriptor that was never open has already failed in write.
	if (close(STDOUT_FILENO) < 0 && errno != EBADF)
		err(1, "close");
	return 0;
}
