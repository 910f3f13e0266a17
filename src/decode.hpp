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
	not_set_up = 1,	  // the child could not be set up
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
	// zstd's error codes come after this, as ZSTD_getErrorCode gives them.
	zstd_errors = 64,
};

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
};

// Forks the child that decodes the `size` bytes of `stream`, in `format`,
// into at most `limit` bytes and one more, which says that there are more.
// Ends the run with its report when the ring, the channel or the child
// cannot be made.
decoder_child start_decoder(const payload_format &format, const unsigned char *stream, std::size_t size,
			    std::uint32_t limit);

// The report of an exit status other than `decoded`, for the child that
// decoded `format` with a trailer's size of `limit`; its number in `buffer`.
const char *decode_report(const payload_format &format, int status, std::uint32_t limit, char (&buffer)[96]);

#endif
