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
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <linux/loop.h>
#include <linux/major.h>

static const char image_unreadable[] = "image shrank or could not be read";
static const char image_changed[] = "image changed while it was read";

// 1 MiB: prefaulted, 256 KiB to 16 MiB all keep pace with dd into a file; less stays resident.
static const size_t chunk_size = 1 << 20;

// Writes in a row that take nothing, from an output that poll calls ready or
// that answers EINTR, before vantrel gives up. The naps between them double
// from 1 ms to 128 ms: about a second in all, a few dozen system calls.
static const unsigned stall_limit = 15;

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

static bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// The nap after the given number of writes in a row that took nothing.
static void nap(unsigned stalls)
{
	const unsigned ms = 1u << (stalls < 8 ? stalls - 1 : 7);
	const struct timespec nap_time = {0, static_cast<long>(ms) * 1000000};
	nanosleep(&nap_time, nullptr);
}

// After a write to `fd` that took nothing, failing with EAGAIN or EINTR as
// errno says: waits until `fd` may take more, or ends the run with the
// "write" report once `stalls`, the count of such writes in a row, is too
// many.
static void wait_for_output(int fd, unsigned &stalls)
{
	// EAGAIN: the output is non-blocking, or was when it was written to;
	// whoever shares it may set and clear the flag at any time, so it is
	// waited for in poll whatever the flag says now. EINTR with nothing
	// written: the tools' one handler never returns, so only the output
	// itself can answer so. Either may come again and again: another
	// writer on the pipe took the room first, a full FUSE file, a blocking
	// descriptor that says EAGAIN all the same. Each one in a row waits
	// longer, and too many end the run.
	if (stalls == stall_limit)
		err(1, "write");
	const bool again = errno != EINTR;
	if (stalls > 0)
		nap(stalls);
	stalls++;
	struct pollfd out = {fd, POLLOUT, 0};
	if (again && poll(&out, 1, -1) < 0 && errno != EINTR)
		err(1, "poll");
}

int write_all(int fd, const unsigned char *data, size_t size, size_t &most)
{
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	unsigned stalls = 0;
	while (size > 0) {
		const ssize_t n = write(fd, data, size < most ? size : most);
		// Nothing taken, and no error to say why: trying again would
		// spin for ever.
		if (n == 0)
			errx(1, "write: no bytes were written");
		// Short, by a signal or a full pipe: go on from there.
		if (n > 0) {
			data += n;
			size -= static_cast<size_t>(n);
			stalls = 0;
			continue;
		}
		if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
			wait_for_output(fd, stalls);
			continue;
		}
		// A datagram socket takes a write whole, as one message, or not at
		// all: smaller ones may fit, down to a page.
		if (errno == EMSGSIZE && most > page) {
			most = most / 2 > page ? most / 2 : page;
			continue;
		}
		return errno;
	}
	return 0;
}

void write_payload(int fd, const mapped_image &image, payload_location payload)
{
	const unsigned char *const data = image.view.data;
	// madvise takes a writable pointer, but only ever reads or drops pages.
	unsigned char *const mapped = const_cast<unsigned char *>(data);
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	size_t at = payload.compressed_payload_offset;
	const size_t end = at + payload.compressed_payload_length;
	size_t most = chunk_size;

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
		if (const int error = write_all(fd, data + at, ask, most)) {
			if (error == EFAULT)
				if (const char *fault = image_fault_in(image.fd, image.st, at, at + ask, page))
					errx(1, "%s", fault);
			errno = error;
			err(1, "write");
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

// Loop devices stacked on loop devices that vantrel follows down to a file.
static const int loop_depth = 8;

// What writing to a descriptor does to the image, as far as vantrel can
// tell: a loop device's way down to its file may be hidden from it.
enum image_match { not_the_image, the_image, maybe_the_image };

// The file behind loop device `rdev`, as sysfs names it, stat'ed into `st`.
static bool loop_backing_file(dev_t rdev, struct stat &st)
{
	char path[64];
	snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", major(rdev), minor(rdev));
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char name[PATH_MAX + 1];
	const ssize_t n = read(fd, name, sizeof name - 1);
	close(fd);
	if (n <= 0 || name[n - 1] != '\n')
		return false;
	name[n - 1] = '\0';
	return stat(name, &st) == 0;
}

// Whether writing to descriptor `fd` writes into the image: the same file
// by device and inode, under any name, or a loop device over it, also
// through loop devices stacked on one another. Where a loop device's way
// down cannot be followed (no sysfs, no descriptor left, a backing file
// that cannot be stat'ed, a stack deeper than loop_depth), it may be.
// The image's own descriptor is read-only, and a write to it fails on its
// own.
static image_match is_the_image(int fd, int image_fd, const struct stat &image)
{
	struct stat st;
	if (fd == image_fd || fstat(fd, &st) < 0)
		return not_the_image;
	if (same_file(st, image))
		return the_image;
	if (!S_ISBLK(st.st_mode))
		return not_the_image;
	// A block device of another driver is no loop device, whatever it
	// answers (ENOTTY, as a rule), and a loop device with no file behind it
	// answers ENXIO. One that answers nothing else, as where Landlock
	// forbids the ioctl, may be the image.
	struct loop_info64 loop;
	if (ioctl(fd, LOOP_GET_STATUS64, &loop) < 0)
		return major(st.st_rdev) == LOOP_MAJOR && errno != ENXIO ? maybe_the_image : not_the_image;
	if (loop.lo_device == image.st_dev && loop.lo_inode == image.st_ino)
		return the_image;
	// A loop device whose backing file is a block device names that
	// device's number alone; only sysfs tells what is behind it in turn.
	// One that is no loop device ends the way down.
	dev_t rdev = static_cast<dev_t>(loop.lo_rdevice);
	for (int depth = 1; major(rdev) == LOOP_MAJOR; depth++) {
		if (depth == loop_depth || !loop_backing_file(rdev, st))
			return maybe_the_image;
		if (same_file(st, image))
			return the_image;
		rdev = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
	}
	return not_the_image;
}

void check_output(const mapped_image &image)
{
	// The payload is compressed data from an outside file: on a terminal its
	// bytes would act as control sequences.
	if (isatty(STDOUT_FILENO))
		errx(1, "standard output is a terminal; redirect it to a file or a pipe");
	// Writing the image into itself would destroy it and call that success.
	switch (is_the_image(STDOUT_FILENO, image.fd, image.st)) {
	case the_image:
		errx(1, "standard output is the image itself");
	case maybe_the_image:
		errx(1, "standard output may be the image itself: its loop devices cannot be followed");
	case not_the_image:
		break;
	}
}

// A chunk written into a pipe narrower than itself is handed over a pipe's
// width at a time, each a wake-up of the reader and then of vantrel; where
// wake-ups are dear (a virtual machine's idle CPUs) they, not the copying,
// are the run's cost. A pipe that cannot be widened works as it is, and
// F_GETPIPE_SZ answers for nothing but a pipe or a FIFO.
void widen_pipe(int fd, uint32_t length)
{
	const int want = static_cast<int>(length < chunk_size ? length : chunk_size);
	const int has = fcntl(fd, F_GETPIPE_SZ);
	if (has >= 0 && has < want)
		fcntl(fd, F_SETPIPE_SZ, want);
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
