// SPDX-License-Identifier: MIT
// How the decoding child ended, and the report of it.
#ifndef VANTREL_DECODE_STATUS_HPP
#define VANTREL_DECODE_STATUS_HPP

#include <cstdint>

#include "payload_format.hpp"

// The decoding child's exit status: the only thing it tells the parent
// besides the kernel's bytes and a setup report.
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

// The report of an exit status other than `decoded`, for the child that
// decoded `format` under a trailer's size of `trailer_size` and gave
// `report` (0: none) as its setup report; its numbers in `buffer`.
const char *decode_report(const payload_format &format, int status, std::uint32_t trailer_size, std::uint64_t report,
			  char (&buffer)[128]);

#endif
