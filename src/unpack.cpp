// SPDX-License-Identifier: MIT
/*
 * vantrel-unpack: write the kernel inside an x86 Linux kernel image
 * (bzImage) to standard output, decompressed.
 *
 * The payload is found through the setup header, as vantrel finds it, and
 * its format told from its first bytes. A child decodes it with the
 * format's library, confined to reading and writing, into memory shared
 * with this process, which alone writes standard output, never past the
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
#include <sys/socket.h>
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

// The payload that the setup header points at, checked to lie in the image.
static payload_location find_payload(const mapped_image &image)
{
	const payload_location payload = locate_payload(image.view);
	if (payload.compressed_payload_length == 0)
		errx(1, "no payload");
	if (!payload_in_image(image.view, payload))
		errx(1, "payload runs past the end of the image");
	return payload;
}

// The payload's format, from its first bytes, and the stream it holds.
static kernel_stream tell_format(const mapped_image &image, const payload_location &payload)
{
	const size_t length = payload.compressed_payload_length;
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

// Standard output, checked as vantrel checks it before its first byte, and
// widened for the kernel if it is a pipe.
static void check_stdout(const mapped_image &image, const kernel_stream &stream)
{
	check_output(image);
	// Descriptor 1 is then not open, or the image's own, read-only: the
	// channel must not take it.
	if (image.fd == STDOUT_FILENO || fcntl(STDOUT_FILENO, F_GETFL) < 0) {
		errno = EBADF;
		err(1, "write");
	}
	widen_pipe(STDOUT_FILENO, stream.expected);
}

// Reads the child's next count from `channel`: false once it has ended.
static bool next_count(int channel, uint64_t &count)
{
	unsigned char *data = reinterpret_cast<unsigned char *>(&count);
	for (size_t left = sizeof count; left > 0;) {
		const ssize_t n = read(channel, data, left);
		if (n < 0 && errno == EINTR)
			continue;
		// A child that ends with answers unread resets the channel, once
		// all it said has been read.
		if (n == 0 || (n < 0 && errno == ECONNRESET))
			return false;
		if (n < 0)
			err(1, "read");
		data += n;
		left -= static_cast<size_t>(n);
	}
	return true;
}

// Writes the kernel out from each slot that the child hands over, up to
// `expected` bytes, and returns how many bytes came. One byte more says
// that the kernel is larger: it is never written, and the child is ended,
// as is a child that hands over more than a slot holds.
static uint64_t pass_kernel_out(const decoder_child &child, const kernel_stream &stream)
{
	size_t most = chunk_size;
	uint64_t count = 0, size;
	for (unsigned slot = 0; next_count(child.channel, size); slot = (slot + 1) % child.slots) {
		if (size > child.slot_size) {
			kill(child.pid, SIGKILL);
			errx(1, "%s: decoder handed over %" PRIu64 " bytes in a slot of %zu", stream.format->name, size,
			     child.slot_size);
		}
		const size_t kept = count + size > stream.expected ? static_cast<size_t>(stream.expected - count)
								   : static_cast<size_t>(size);
		if (const int error = write_all(STDOUT_FILENO, child.ring + slot * child.slot_size, kept, most)) {
			errno = error;
			err(1, "write");
		}
		count += size;
		if (count > stream.expected) {
			kill(child.pid, SIGKILL);
			errx(1, larger, stream.expected);
		}
		// A child that has gone has nothing to wait for.
		if (send(child.channel, "", 1, MSG_NOSIGNAL) < 0 && errno != EPIPE && errno != ECONNRESET)
			err(1, "send");
	}
	return count;
}

// Judges the run once the kernel has passed: the first check that fails
// gives the one report.
static void judge_end(const mapped_image &image, const kernel_stream &stream, pid_t decoder, uint64_t count)
{
	int status;
	while (waitpid(decoder, &status, 0) < 0)
		if (errno != EINTR)
			err(1, "waitpid");
	const char *const name = stream.format->name;
	// First the child's word that it decoded more than the trailer says:
	// the same report as when the count says so.
	if (WIFEXITED(status) && WEXITSTATUS(status) == past_trailer)
		errx(1, larger, stream.expected);
	// Then the image, before how the child ended: a child that read a page
	// the file no longer has ended by SIGBUS, and the image is to blame.
	check_image(image, stream.end, WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	if (WIFSIGNALED(status))
		errx(1, "%s: decoder killed by signal %d (%s)", name, WTERMSIG(status), strsignal(WTERMSIG(status)));
	char buffer[96];
	if (WEXITSTATUS(status) != decoded)
		errx(1, "%s: %s", name, decode_report(*stream.format, WEXITSTATUS(status), stream.expected, buffer));
	// Last the kernel's size, which only a stream decoded to its end can
	// tell.
	if (count != stream.expected)
		errx(1, "decompressed %" PRIu64 " bytes, but the payload's trailer says %" PRIu32, count,
		     stream.expected);
}

int main(int argc, char *argv[])
{
	if (argc != 2)
		errx(1, "usage: vantrel-unpack <bzImage>");

	const mapped_image image = map_image(argv[1]);

	const payload_location payload = find_payload(image);
	const kernel_stream stream = tell_format(image, payload);
	check_stdout(image, stream);

	const decoder_child decoder = start_decoder(*stream.format, stream.bytes, stream.size, stream.expected);
	const uint64_t count = pass_kernel_out(decoder, stream);
	judge_end(image, stream, decoder.pid, count);

	// As vantrel: some file systems report a failed write only here.
	if (close(STDOUT_FILENO) < 0 && errno != EBADF)
		err(1, "close");
	return 0;
}
