// SPDX-License-Identifier: MIT
// The kernel decoded from the payload's stream, in a child process that can
// only read, write and exit, and the reports of how that child ended.
#ifndef VANTREL_DECODE_HPP
#define VANTREL_DECODE_HPP

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "payload_format.hpp"

// The decoding child's exit status: the only thing it tells the parent
// besides the kernel's bytes.
enum decode_status {
	decoded = 0,	  // the stream ended where it should
	channel_lost = 1, // its channel failed or ended while it lived
	past_trailer = 2, // the stream decodes past the trailer's size
	corrupt = 3,
	truncated = 4,
	not_format = 5,	 // not the format its magic says
	unsupported = 6, // options or checks that the decoder does not take
	no_memory = 7,	 // more memory than the format may use
	trailing = 8,	 // data after the stream, which the format refuses
	bad_header = 9,	 // lzop's header checksum
	bad_checksum = 10,
	internal = 11, // a library error that no stream should cause
	// The child's setup steps, each ended after a setup report.
	no_death_signal = 12, // prctl(PR_SET_PDEATHSIG)
	parent_gone = 13,     // its parent is not the one that forked it
	descriptors_kept = 14,
	no_room = 15, // the machine refused the memory it reserves
	no_cpu_limit = 16,
	not_confined = 17,
	signals_kept = 18, // sigaction, signal or sigprocmask
	not_wiped = 19,	   // /proc/self, which the wipe reads, cannot be read
	// zstd's error codes come after this, as ZSTD_getErrorCode gives them.
	zstd_errors = 64,
};

// A child whose setup step fails says why before it ends, as its first word
// on the channel: this bit, the step's errno from bit 40 up, and below it
// the size of the memory it asked for. A count never has the bit.
constexpr std::uint64_t setup_report = std::uint64_t{1} << 63;

// Reads the file at `path`, a /proc file that fstat cannot size, into the
// `size` bytes of `buffer`, ended by a null byte: its length, or -1 with
// errno.
long read_proc(const char *path, char *buffer, std::size_t size);

// Where field `number` of a /proc/PID/stat line begins, counted from 1, or
// null. The name, the second field, may hold spaces and parentheses:
// fields are counted from its last parenthesis.
const char *stat_field(const char *stat, int number);

// The decoding child, seen from the parent. It decodes the kernel into a
// ring of `slots` slots of `slot_size` bytes, shared with the parent, and
// hands each slot over in turn on `channel`, as the 64-bit count, in this
// machine's order, of the bytes it holds; the parent answers with a byte
// once it has written them out. Its status is its exit status.
struct decoder_child {
	pid_t pid;
	int channel;
	const unsigned char *ring;
	std::size_t slot_size;
	unsigned slots;
	unsigned long cpu_seconds; // the most CPU time it may take
};

// Forks the child that decodes the `size` bytes of `stream`, in `format`,
// into at most `limit` bytes and one more, which says that there are more.
// It confines itself first, or ends with not_confined, unless `confine` is
// false. `argv` is the program's, which the child wipes with the
// environment. Ends the run with its report when the ring, the channel or
// the child cannot be made.
decoder_child start_decoder(const payload_format &format, const unsigned char *stream, std::size_t size,
			    std::uint32_t limit, bool confine, char **argv);

// The report of an exit status other than `decoded`, for the child that
// decoded `format` with a trailer's size of `limit` and gave `report` (0:
// none) as its setup report; its numbers in `buffer`.
const char *decode_report(const payload_format &format, int status, std::uint32_t limit, std::uint64_t report,
			  char (&buffer)[128]);

#endif
