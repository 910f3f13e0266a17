// SPDX-License-Identifier: MIT
/*
 * vantrel-unpack: write the kernel inside an x86 Linux kernel image
 * (bzImage) to standard output, decompressed.
 *
 * The payload is found through the setup header, as vantrel finds it, and
 * its format told from its first bytes. A forked feeder writes it, without
 * the size the build appended, from the image's mapping into that format's
 * decompressor, and the decompressor's output is passed through to
 * standard output and counted: the run succeeds only if the decompressor
 * does, the image stayed as it was, and the count is the size the payload
 * ends with.
 */

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image_file.hpp"
#include "image_header.hpp"
#include "payload_format.hpp"

extern char **environ;

// As much as vantrel writes at a time.
static const size_t chunk_size = 1 << 20;

// Writes all `size` bytes of `data` to standard output, waiting for it
// whenever it is full, whether it is non-blocking or not.
static void write_out(const char *data, size_t size)
{
	while (size > 0) {
		const ssize_t n = write(STDOUT_FILENO, data, size);
		if (n > 0) {
			data += n;
			size -= static_cast<size_t>(n);
			continue;
		}
		if (n == 0)
			errx(1, "write: no bytes were written");
		if (errno == EAGAIN || errno == EWOULDBLOCK) {
			struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
			if (poll(&out, 1, -1) < 0 && errno != EINTR)
				err(1, "poll");
			continue;
		}
		if (errno != EINTR)
			err(1, "write");
	}
}

// Passes everything that comes from `from` to standard output, and returns
// how many bytes that was. splice moves it without a copy of the program's
// own where standard output takes it; where it does not (a file opened to
// append, some devices) or fails, read and write take over, and report
// what the failure is as vantrel does.
static uint64_t pass_through(int from)
{
	static char buffer[128 << 10];
	uint64_t count = 0;
	bool spliced = true;
	for (;;) {
		if (spliced) {
			const ssize_t n = splice(from, nullptr, STDOUT_FILENO, nullptr, chunk_size, SPLICE_F_MOVE);
			if (n == 0)
				return count;
			if (n > 0) {
				count += static_cast<uint64_t>(n);
				continue;
			}
			// A non-blocking standard output makes splice non-blocking on
			// both sides: the decompressor may have written nothing yet.
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				struct pollfd in = {from, POLLIN, 0}, out = {STDOUT_FILENO, POLLOUT, 0};
				if ((poll(&in, 1, -1) < 0 || poll(&out, 1, -1) < 0) && errno != EINTR)
					err(1, "poll");
				continue;
			}
			if (errno != EINTR)
				spliced = false;
			continue;
		}
		const ssize_t n = read(from, buffer, sizeof buffer);
		if (n == 0)
			return count;
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			err(1, "read");
		write_out(buffer, static_cast<size_t>(n));
		count += static_cast<uint64_t>(n);
	}
}

int main(int argc, char *argv[])
{
	if (argc != 2)
		errx(1, "usage: vantrel-unpack <bzImage>");

	const mapped_image image = map_image(argv[1]);

	const payload_location payload = locate_payload(image.view);
	const size_t length = payload.compressed_payload_length;
	if (length == 0)
		errx(1, "no payload");
	if (!payload_in_image(image.view, payload))
		errx(1, "payload runs past the end of the image");
	const unsigned char *const bytes = image.view.data + payload.compressed_payload_offset;
	const payload_format *const format = detect_format(bytes, length);
	if (!format) {
		// As many as the longest magic, in the form od -tx1 prints them.
		char hex[6 * 3] = "";
		for (size_t i = 0, at = 0; i < 6 && i < length; i++)
			at += static_cast<size_t>(snprintf(hex + at, sizeof hex - at, i ? " %02x" : "%02x", bytes[i]));
		errx(1, "unknown payload format: %s", hex);
	}
	const uint32_t expected = uncompressed_size(bytes, length);
	payload_location stream = payload;
	if (format->has_trailer)
		stream.compressed_payload_length -= 4;
	check_output(image);

	// A SIGCHLD that the caller ignored, which exec keeps, would have the
	// children reaped before they could be waited for.
	signal(SIGCHLD, SIG_DFL);
	int feed[2], out[2];
	if (pipe2(feed, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
		err(1, "pipe");
	widen_pipe(feed[1], stream.compressed_payload_length);
	widen_pipe(out[1], expected);
	widen_pipe(STDOUT_FILENO, expected);

	// The decompressor gets the two pipes and standard error, nothing else,
	// and SIGPIPE at its default: once this process has gone, it ends
	// quietly at its next write rather than report a broken pipe.
	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attributes;
	sigset_t default_signals;
	sigemptyset(&default_signals);
	sigaddset(&default_signals, SIGPIPE);
	// In this order, left to right; each gives 0 or an error number.
	const int set_up[] = {
		posix_spawn_file_actions_init(&actions),
		posix_spawn_file_actions_adddup2(&actions, feed[0], STDIN_FILENO),
		posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO),
		posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1),
		posix_spawnattr_init(&attributes),
		posix_spawnattr_setsigdefault(&attributes, &default_signals),
		posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF),
	};
	for (const int error : set_up) {
		if (error != 0) {
			errno = error;
			err(1, "posix_spawn");
		}
	}
	const char *const command = format->argv[0];
	pid_t decompressor;
	const int spawned = posix_spawnp(&decompressor, command, &actions, &attributes,
					 const_cast<char *const *>(format->argv), environ);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attributes);
	if (spawned == ENOENT)
		errx(1, "no %s in PATH to decompress the %s payload", command, format->name);
	if (spawned != 0) {
		errno = spawned;
		err(1, "%s", command);
	}
	close(feed[0]);
	close(out[1]);

	// The feeder writes the stream as vantrel writes its payload, the
	// image's checks included, and reports their failures itself. The
	// decompressor's leaving before the end ends it, quietly, by SIGPIPE.
	const pid_t feeder = fork();
	if (feeder < 0)
		err(1, "fork");
	if (feeder == 0) {
		signal(SIGPIPE, SIG_DFL);
		close(out[0]);
		write_payload(feed[1], image, stream);
		_exit(0);
	}
	close(feed[1]);

	const uint64_t count = pass_through(out[0]);

	int decompressed, fed;
	if (waitpid(decompressor, &decompressed, 0) < 0 || waitpid(feeder, &fed, 0) < 0)
		err(1, "waitpid");
	if (WIFEXITED(fed) && WEXITSTATUS(fed) != 0)
		exit(1);
	if (WIFSIGNALED(fed) && WTERMSIG(fed) != SIGPIPE)
		errx(1, "feeding %s: killed by signal %d (%s)", command, WTERMSIG(fed), strsignal(WTERMSIG(fed)));
	if (WIFEXITED(decompressed) && WEXITSTATUS(decompressed) != 0)
		errx(1, "%s: exit status %d", command, WEXITSTATUS(decompressed));
	if (WIFSIGNALED(decompressed))
		errx(1, "%s: killed by signal %d (%s)", command, WTERMSIG(decompressed),
		     strsignal(WTERMSIG(decompressed)));
	if (WIFSIGNALED(fed))
		errx(1, "%s exited before reading the whole payload", command);
	if (count != expected)
		errx(1, "decompressed %" PRIu64 " bytes, but the payload's trailer says %" PRIu32, count, expected);

	// As vantrel: some file systems report a failed write only here.
	if (close(STDOUT_FILENO) < 0 && errno != EBADF)
		err(1, "close");
	return 0;
}
