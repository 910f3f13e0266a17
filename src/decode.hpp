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
	decoded = 0,	 // the stream ended where it should
	not_set_up = 1,	 // the child could not be set up
	past_trailer = 2,	 // the stream decodes past the trailer's size
	corrupt = 3,
	truncated = 4,
	not_format = 5,	 // not the format its magic says
	unsupported = 6, // options or checks that the decoder does not take
	no_memory = 7,	 // more memory than the format may use
	trailing = 8,	 // data after the stream, which the format refuses
	bad_header = 9,	 // lzop's header checksum
	bad_checksum = 10,
	internal = 11, // a library error that no stream should cause
	// zstd's error codes come after this, as ZSTD_getErrorCode gives them.
	zstd_errors = 64,
};

// Forks the child that decodes the `size` bytes of `stream`, in `format`,
// and writes the kernel to a pipe, whose read end it sets `from` to: at
// most `limit` bytes and one more, which says that there are more. Ends the
// run with its report when the pipe or the child cannot be made.
pid_t start_decoder(const payload_format &format, const unsigned char *stream, std::size_t size,
		    std::uint32_t limit, int &from);

// The report of an exit status other than `decoded`, for the child that
// decoded `format` with a trailer's size of `limit`; its number in `buffer`.
const char *decode_report(const payload_format &format, int status, std::uint32_t limit, char (&buffer)[96]);

#endif
