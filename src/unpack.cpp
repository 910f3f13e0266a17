// SPDX-License-Identifier: MIT
/*
 * vantrel-unpack: write the kernel inside an x86 Linux kernel image
 * (bzImage) to standard output, decompressed.
 *
 * The payload is found through the setup header, as vantrel finds it, and
 * its format told from its first bytes. A child decodes it with the
 * format's library, confined to reading and writing, and passes the kernel
 * through a pipe; this process alone writes standard output, never past the
 * size the payload ends with. The run succeeds only if the child decoded
 * the whole stream, the image stayed as it was, and the kernel has that
 * size.
 */

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "decode.hpp"
#include "image_file.hpp"
#include "image_header.hpp"
#include "payload_format.hpp"

// As much as vantrel writes at a time.
static const size_t chunk_size = 1 << 20;

static const char larger[] = "decompressed more than the %" PRIu32 " bytes that the payload's trailer says";

// The compressed stream inside the payload, and what it must decode to.
struct kernel_stream {
	const payload_format *format;
	const unsigned char *bytes;
	size_t size;
	uint32_t expected; // the trailer's size
	size_t end;	   // where the payload ends in the image
};

static kernel_stream find_stream(const mapped_image &image)
{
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
	return {format, bytes, format->has_trailer ? length - 4 : length, uncompressed_size(bytes, length),
		payload.compressed_payload_offset + length};
}

// Passes the kernel from the pipe `from` to standard output, up to
// `expected` bytes, and returns how many bytes came. One byte more says that
// the kernel is larger: it is never written, and the child is ended.
static uint64_t pass_kernel_out(int from, pid_t decoder, uint32_t expected)
{
	static unsigned char buffer[chunk_size];
	size_t most = chunk_size;
	uint64_t count = 0;
	for (;;) {
		const uint64_t room = expected - count + 1;
		const ssize_t n = read(from, buffer, room < sizeof buffer ? static_cast<size_t>(room) : sizeof buffer);
		if (n == 0)
			return count;
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			err(1, "read");
		const size_t kept = count + static_cast<uint64_t>(n) > expected ? static_cast<size_t>(expected - count)
										: static_cast<size_t>(n);
		if (const int error = write_all(STDOUT_FILENO, buffer, kept, most)) {
			errno = error;
			err(1, "write");
		}
		count += static_cast<uint64_t>(n);
		if (count > expected) {
			kill(decoder, SIGKILL);
			errx(1, larger, expected);
		}
	}
}

// Judges the run once the kernel has passed, in this order: the child's
// word that it decoded more than the trailer says, as the count would have
// said; then the image, since a child that read a page the file no longer
// has ended by SIGBUS; then how the child ended; and last the kernel's
// size, which only a stream decoded to its end can tell.
static void judge_end(const mapped_image &image, const kernel_stream &stream, pid_t decoder, uint64_t count)
{
	int status;
	while (waitpid(decoder, &status, 0) < 0)
		if (errno != EINTR)
			err(1, "waitpid");
	const char *const name = stream.format->name;
	if (WIFEXITED(status) && WEXITSTATUS(status) == past_trailer)
		errx(1, larger, stream.expected);
	check_image(image, stream.end, WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	if (WIFSIGNALED(status))
		errx(1, "%s: decoder killed by signal %d (%s)", name, WTERMSIG(status), strsignal(WTERMSIG(status)));
	char buffer[96];
	if (WEXITSTATUS(status) != decoded)
		errx(1, "%s: %s", name, decode_report(*stream.format, WEXITSTATUS(status), stream.expected, buffer));
	if (count != stream.expected)
		errx(1, "decompressed %" PRIu64 " bytes, but the payload's trailer says %" PRIu32, count,
		     stream.expected);
}

int main(int argc, char *argv[])
{
	if (argc != 2)
		errx(1, "usage: vantrel-unpack <bzImage>");

	const mapped_image image = map_image(argv[1]);

	const kernel_stream stream = find_stream(image);
	check_output(image);
	// Descriptor 1 is then not open, or the image's own, read-only: the
	// pipe must not take it.
	if (image.fd == STDOUT_FILENO || fcntl(STDOUT_FILENO, F_GETFL) < 0) {
		errno = EBADF;
		err(1, "write");
	}
	widen_pipe(STDOUT_FILENO, stream.expected);

	// A SIGCHLD that the caller ignored would have the child reaped before
	// it could be waited for.
	signal(SIGCHLD, SIG_DFL);
	int from;
	const pid_t decoder = start_decoder(*stream.format, stream.bytes, stream.size, stream.expected, from);

	const uint64_t count = pass_kernel_out(from, decoder, stream.expected);

	judge_end(image, stream, decoder, count);

	// As vantrel: some file systems report a failed write only here.
	if (close(STDOUT_FILENO) < 0 && errno != EBADF)
		err(1, "close");
	return 0;
}
