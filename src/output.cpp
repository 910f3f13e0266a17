// SPDX-License-Identifier: MIT
#include "output.hpp"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <linux/loop.h>
#include <linux/major.h>

// Loop devices stacked on loop devices that are followed down to a file.
static const int loop_depth = 8;

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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
image_match is_the_image(int fd, int image_fd, const struct stat &image)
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

// The nap after the given number of writes in a row that took nothing.
static void nap(unsigned stalls)
{
	const unsigned ms = 1u << (stalls < 8 ? stalls - 1 : 7);
	const struct timespec nap_time = {0, static_cast<long>(ms) * 1000000};
	nanosleep(&nap_time, nullptr);
}

// After a write to `fd` that took nothing, failing with EAGAIN or EINTR as
// errno says: waits until `fd` may take more, or says what stopped it once
// `stalls`, the count of such writes in a row, is too many.
static write_failure wait_for_output(int fd, unsigned &stalls)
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
		return {"write", errno};
	const bool again = errno != EINTR;
	if (stalls > 0)
		nap(stalls);
	stalls++;
	struct pollfd out = {fd, POLLOUT, 0};
	if (again && poll(&out, 1, -1) < 0 && errno != EINTR)
		return {"poll", errno};
	return {nullptr, 0};
}

write_failure write_all(writer &out, const unsigned char *data, size_t size)
{
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	unsigned stalls = 0;
	while (size > 0) {
		const ssize_t n = write(out.fd, data, size < out.most ? size : out.most);
		// Nothing taken, and no error to say why: trying again would
		// spin for ever.
		if (n == 0)
			return {"write", 0};
		// Short, by a signal or a full pipe: go on from there.
		if (n > 0) {
			data += n;
			size -= static_cast<size_t>(n);
			stalls = 0;
			continue;
		}
		if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
			const write_failure failure = wait_for_output(out.fd, stalls);
			if (failure.call)
				return failure;
			continue;
		}
		// A datagram socket takes a write whole, as one message, or not at
		// all: smaller ones may fit, down to a page.
		if (errno == EMSGSIZE && out.most > page) {
			out.most = out.most / 2 > page ? out.most / 2 : page;
			continue;
		}
		return {"write", errno};
	}
	return {nullptr, 0};
}

void write_failed(write_failure failure)
{
	if (failure.error == 0)
		errx(1, "%s: no bytes were written", failure.call);
	errno = failure.error;
	err(1, "%s", failure.call);
}
