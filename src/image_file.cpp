// SPDX-License-Identifier: MIT
/*
 * The image file, as vantrel and vantrel-unpack share it: mapped whole and
 * read-only, its payload written straight from the mapping, and every
 * byte written checked to be the image's own.
 */

#include "image_file.hpp"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "output.hpp"

static const char image_unreadable[] = "image shrank or could not be read";
static const char image_changed[] = "image changed while it was read";

static void put_stderr(const char *text)
{
	// Nothing is left to tell if standard error fails as well.
	if (write(STDERR_FILENO, text, strlen(text)) < 0)
		return;
}

// A page of the mapping that the file no longer covers, or that its storage
// cannot read, faults when the tool touches it. The report is the one errx
// gives, made of async-signal-safe calls only. A SIGBUS that another process
// sent says nothing of the image: it ends the run as the signal means to.
static void on_sigbus(int, siginfo_t *info, void *)
{
	if (info->si_code <= 0) {
		signal(SIGBUS, SIG_DFL);
		raise(SIGBUS);
		return;
	}
	put_stderr(program_invocation_short_name);
	put_stderr(": ");
	put_stderr(image_unreadable);
	put_stderr("\n");
	_exit(1);
}

static bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What became of the image since `before` was taken: nothing (null), cut
// short of `end`, or changed in any other way, as by a rewrite in place, a
// truncate and a rewrite, or a punched hole. The bytes written are then a
// mixture of two images, or of an image and zeros.
static const char *image_fault(int image_fd, const struct stat &before, size_t end)
{
	struct stat now;
	if (fstat(image_fd, &now) < 0 || static_cast<uintmax_t>(now.st_size) < end)
		return image_unreadable;
	if (now.st_size != before.st_size || !same_time(now.st_mtim, before.st_mtim) ||
	    !same_time(now.st_ctim, before.st_ctim) || !same_file(now, before))
		return image_changed;
	return nullptr;
}

// What became of the image, as image_fault says, or whether its own
// descriptor fails to read a page of [from, to). A write that fails with
// EFAULT may have copied nothing of a range whose first bytes read well (a
// socket copies up to tens of KiB all or nothing), so every page of the
// range is asked, one byte each.
static const char *image_fault_in(int image_fd, const struct stat &before, size_t from, size_t to, size_t page)
{
	if (const char *fault = image_fault(image_fd, before, to))
		return fault;
	for (size_t at = from; at < to; at = (at / page + 1) * page) {
		unsigned char byte;
		if (pread(image_fd, &byte, 1, static_cast<off_t>(at)) != 1)
			return image_unreadable;
	}
	return nullptr;
}

void write_payload(int fd, const mapped_image &image, payload_location payload)
{
	const unsigned char *const data = image.view.data;
	// madvise takes a writable pointer, but only ever reads or drops pages.
	unsigned char *const mapped = const_cast<unsigned char *>(data);
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	size_t at = payload.compressed_payload_offset;
	const size_t end = at + payload.compressed_payload_length;
	writer out = {fd, chunk_size};

	while (at < end) {
		const size_t ask = end - at < chunk_size ? end - at : chunk_size;
		// Mapping the chunk's pages in one call is cheaper than faulting
		// them in one by one inside write. Kernels before 5.14 answer
		// EINVAL; then write faults them in.
		const size_t first = at / page * page;
		if (madvise(mapped + first, at + ask - first, MADV_POPULATE_READ) < 0 && errno == EFAULT)
			errx(1, "%s", image_unreadable);
		// EFAULT comes from a mapping the file no longer covers or cannot
		// read, or from the output's own file system: the image is at
		// fault only if it changed or its own descriptor cannot read the
		// chunk.
		if (const write_failure failure = write_all(out, data + at, ask); failure.call) {
			if (failure.error == EFAULT)
				if (const char *fault = image_fault_in(image.fd, image.st, at, at + ask, page))
					errx(1, "%s", fault);
			write_failed(failure);
		}
		// Let go of the chunk's pages, so that memory stays flat whatever
		// the payload's size. The mapping stays; the file's cache keeps
		// the pages for whoever reads them next. A partly written page is
		// kept for the next chunk.
		at += ask;
		const size_t behind = at / page * page;
		madvise(mapped + first, behind > first ? behind - first : 0, MADV_DONTNEED);
	}

	// What was written is the image's payload only if the image is still
	// the file it was. A cut inside the payload's last page, for one, leaves
	// that page mapped, reading as zeros past the new end.
	check_image(image, payload.compressed_payload_length != 0 ? end : 0, false);
}

void check_image(const mapped_image &image, size_t end, bool read_failed)
{
	if (const char *fault = image_fault(image.fd, image.st, end))
		errx(1, "%s", fault);
	if (read_failed)
		errx(1, "%s", image_unreadable);
}

mapped_image map_image(const char *path)
{
	const int image_fd = open(path, O_RDONLY);
	struct stat st;
	if (image_fd < 0 || fstat(image_fd, &st) < 0) {
		// The report would go into the image all the same when standard
		// error is that file, opened for writing only, say, or with no
		// descriptor left for the image: found then by its name.
		const int error = errno;
		struct stat named;
		if (stat(path, &named) == 0 && is_the_image(STDERR_FILENO, image_fd, named) != not_the_image)
			exit(1);
		errno = error;
		err(1, "%s", image_fd < 0 ? "open" : "fstat");
	}
	// Every line vantrel could write to standard error would go into the
	// image, the report of a failure too: it ends in silence, also when
	// standard error may be the image.
	if (is_the_image(STDERR_FILENO, image_fd, st) != not_the_image)
		exit(1);

	// A 32-bit build sizes files of 4 GiB and more, but cannot map them.
	if (static_cast<uintmax_t>(st.st_size) > SIZE_MAX) {
		errno = EOVERFLOW;
		err(1, "mmap");
	}
	const size_t size = static_cast<size_t>(st.st_size);
	void *const base = mmap(nullptr, size, PROT_READ, MAP_SHARED, image_fd, 0);
	if (base == MAP_FAILED)
		err(1, "mmap");

	// A SIGBUS that the inherited mask blocks would kill the run, unreported,
	// at the first page the image cannot give.
	struct sigaction bus = {};
	bus.sa_sigaction = on_sigbus;
	bus.sa_flags = SA_SIGINFO;
	sigset_t only_bus;
	sigemptyset(&only_bus);
	sigaddset(&only_bus, SIGBUS);
	if (sigaction(SIGBUS, &bus, nullptr) < 0)
		err(1, "sigaction");
	if (sigprocmask(SIG_UNBLOCK, &only_bus, nullptr) < 0)
		err(1, "sigprocmask");

	return {image_fd, st, {static_cast<const unsigned char *>(base), size}};
}
