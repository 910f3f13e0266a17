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
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "decode_status.hpp"
#include "decoder_child.hpp"
#include "handover.hpp"
#include "image_file.hpp"
#include "image_header.hpp"
#include "output.hpp"
#include "payload_format.hpp"
#include "proc_file.hpp"

static const char larger[] = "decompressed more than the %" PRIu32 " bytes that the payload's trailer says";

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

// The stream that the payload holds, its format told from its first bytes.
static kernel_stream stream_in(const mapped_image &image, const payload_location &payload)
{
	const size_t length = payload.compressed_payload_length;
	const unsigned char *const bytes = image.view.data + payload.compressed_payload_offset;
	const payload_format *const format = detect_format(bytes, length);
	if (!format) {
		// As many as the longest magic, in the form od -tx1 prints them.
		char hex[longest_magic * 3] = "";
		for (size_t i = 0, at = 0; i < longest_magic && i < length; i++)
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
	// Where descriptor 1 is closed, or the image took it, the channel's
	// socketpair would take it next: the kernel would go to the child.
	const int flags = image.fd == STDOUT_FILENO ? -1 : fcntl(STDOUT_FILENO, F_GETFL);
	if (image.fd == STDOUT_FILENO || (flags < 0 && errno == EBADF)) {
		errno = EBADF;
		err(1, "write");
	}
	if (flags < 0)
		err(1, "fcntl");
	widen_pipe(STDOUT_FILENO, stream.trailer_size);
}

// The fields Seccomp and Seccomp_filters of /proc/PID/status (-1: absent);
// false where it cannot be read.
static bool seccomp_of(const char *pid, long &mode, long &filters)
{
	char path[32], status[8192];
	snprintf(path, sizeof path, "/proc/%s/status", pid);
	if (read_proc(path, status, sizeof status) < 0)
		return false;
	const char *const at_mode = strstr(status, "\nSeccomp:");
	const char *const at_filters = strstr(status, "\nSeccomp_filters:");
	mode = at_mode ? strtol(at_mode + 10, nullptr, 10) : -1;
	filters = at_filters ? strtol(at_filters + 18, nullptr, 10) : -1;
	return true;
}

// Ends the run unless the child is seen confined in /proc: in strict mode,
// or with one filter more than this process has. Where /proc cannot be
// read, the child's own word stands.
static void check_confined(pid_t pid)
{
	long mode, filters, child_mode, child_filters;
	if (!seccomp_of("self", mode, filters))
		return;
	char id[16];
	snprintf(id, sizeof id, "%d", static_cast<int>(pid));
	const char *why = nullptr;
	if (!seccomp_of(id, child_mode, child_filters))
		why = "its status in /proc cannot be read";
	else if (child_mode == 1)
		return;
	else if (child_mode != 2)
		why = "it is not in seccomp's strict or filter mode";
	else if (mode == 0 || (filters >= 0 && child_filters == filters + 1))
		return;
	else if (filters < 0)
		why = "its filter cannot be told from those in place before Linux 5.9";
	else
		why = "it has no filter of its own";
	kill(pid, SIGKILL);
	errx(1, "cannot confine the decoder: %s", why);
}

// Writes the kernel out from each slot that the child hands over, up to the
// trailer's size, and returns how many bytes came. One byte more says
// that the kernel is larger: it is never written, and the child is ended,
// as is a child that hands over more than a slot holds. A setup report, as
// the first word, is kept in `report`.
static uint64_t pass_kernel_out(const decoder_child &child, const kernel_stream &stream, bool confined,
				uint64_t &report)
{
	writer out = {STDOUT_FILENO, chunk_size};
	uint64_t count = 0, size;
	progress watch = {child.pid, stream.format->name, -1, 0};
	bool gone = false;
	for (unsigned slot = 0, words = 0; next_count(child.channel, size, watch, gone);
	     slot = (slot + 1) % child.slots, words++) {
		if (words == 0 && (size & setup_report)) {
			report = size;
			slot = child.slots - 1;
			continue;
		}
		if (size > child.slot_size || report) {
			kill(child.pid, SIGKILL);
			errx(1, "%s: decoder handed over %" PRIu64 " bytes in a slot of %zu", stream.format->name, size,
			     child.slot_size);
		}
		// Before the first byte goes out: the child confines itself before
		// it decodes.
		if (words == 0 && confined)
			check_confined(child.pid);
		const size_t kept = count + size > stream.trailer_size
					    ? static_cast<size_t>(stream.trailer_size - count)
					    : static_cast<size_t>(size);
		if (const write_failure failure = write_all(out, child.ring + slot * child.slot_size, kept);
		    failure.call)
			write_failed(failure);
		count += size;
		if (count > stream.trailer_size) {
			kill(child.pid, SIGKILL);
			errx(1, larger, stream.trailer_size);
		}
		// A child that has gone has said all it will: what is left of it
		// is read, and nothing is waited for.
		gone = gone || !answer(child.channel);
	}
	return count;
}

// Waits for the child to end, within the bound of its progress, and
// returns how it ended, leaving it to be reaped.
static siginfo_t wait_for(const decoder_child &child, const char *name)
{
	progress watch = {child.pid, name, -1, 0};
	siginfo_t info;
	for (unsigned naps = 0;; naps++) {
		info.si_pid = 0;
		if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
		    errno != EINTR)
			err(1, "waitid");
		if (info.si_pid == child.pid)
			return info;
		const struct timespec nap = {0, 10 * 1000 * 1000};
		nanosleep(&nap, nullptr);
		if (naps % 100 == 99)
			idle_second(watch);
	}
}

// Judges the run once the kernel has passed: the first check that fails
// gives the one report.
static void judge_end(const mapped_image &image, const kernel_stream &stream, const decoder_child &child,
		      uint64_t count, bool confined, uint64_t report)
{
	// A child whose channel ended early may wait for its answer: it is
	// told, by the end of the channel, before it is waited for.
	close(child.channel);
	const siginfo_t info = wait_for(child, stream.format->name);
	const bool exited = info.si_code == CLD_EXITED;
	const int code = info.si_status;
	const char *const name = stream.format->name;
	// A kernel of no bytes: the child is seen confined now, before it is
	// reaped.
	if (confined && exited && code == decoded && count == 0)
		check_confined(child.pid);
	struct rusage usage;
	int status;
	while (wait4(child.pid, &status, 0, &usage) < 0)
		if (errno != EINTR)
			err(1, "waitpid");
	// First the child's word that it decoded more than the trailer says:
	// the same report as when the count says so.
	if (WIFEXITED(status) && WEXITSTATUS(status) == past_trailer)
		errx(1, larger, stream.trailer_size);
	if (WIFEXITED(status) && WEXITSTATUS(status) == not_confined) {
		char buffer[128];
		errx(1, "%s", decode_report(*stream.format, not_confined, stream.trailer_size, report, buffer));
	}
	// Then the image, before how the child ended: a child that read a page
	// the file no longer has ended by SIGBUS, and the image is to blame.
	check_image(image, stream.end, WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	// Its CPU time's bound ends it by SIGXCPU, or by SIGKILL past it.
	const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
			   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU ||
				    (WTERMSIG(status) == SIGKILL && cpu >= static_cast<double>(child.cpu_seconds))))
		errx(1, "%s: decoder took more than its %lu s of CPU time", name, child.cpu_seconds);
	char buffer[128];
	// Its channel is all it can write to.
	if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
		errx(1, "%s: %s", name,
		     decode_report(*stream.format, channel_lost, stream.trailer_size, report, buffer));
	if (WIFSIGNALED(status))
		errx(1, "%s: decoder killed by signal %d (%s)", name, WTERMSIG(status), strsignal(WTERMSIG(status)));
	if (WEXITSTATUS(status) != decoded)
		errx(1, "%s: %s", name,
		     decode_report(*stream.format, WEXITSTATUS(status), stream.trailer_size, report, buffer));
	// Last the kernel's size, which only a stream decoded to its end can
	// tell.
	if (count != stream.trailer_size)
		errx(1, "decompressed %" PRIu64 " bytes, but the payload's trailer says %" PRIu32, count,
		     stream.trailer_size);
}

static const char usage[] = "usage: vantrel-unpack [--no-sandbox] <bzImage>";

// --help's and --version's line, on standard output.
static int print(const char *line)
{
	if (puts(line) == EOF || fflush(stdout) == EOF)
		err(1, "write");
	return 0;
}

int main(int argc, char *argv[])
{
	// Options come first; any other argument is the image's name, even
	// one that begins with a hyphen.
	bool sandbox = true;
	int first = 1;
	for (; first < argc; first++) {
		if (strcmp(argv[first], "--help") == 0)
			return print(usage);
		if (strcmp(argv[first], "--version") == 0)
			return print("vantrel-unpack " VANTREL_VERSION);
		if (strcmp(argv[first], "--no-sandbox") != 0)
			break;
		sandbox = false;
	}
	if (argc - first != 1)
		errx(1, "%s", usage);

	const mapped_image image = map_image(argv[first]);

	const payload_location payload = find_payload(image);
	const kernel_stream stream = stream_in(image, payload);
	check_stdout(image, stream);

	const decoder_child decoder = start_decoder(stream, sandbox, argv);
	uint64_t report = 0;
	const uint64_t count = pass_kernel_out(decoder, stream, sandbox, report);
	judge_end(image, stream, decoder, count, sandbox, report);

	// As vantrel: some file systems report a failed write only here.
	if (close(STDOUT_FILENO) < 0 && errno != EBADF)
		err(1, "close");
	return 0;
}
