// SPDX-License-Identifier: MIT
// lzop's container around LZO1X, read from memory one block at a time.
#ifndef VANTREL_LZO_HPP
#define VANTREL_LZO_HPP

#include <cstddef>
#include <cstdint>

// The largest block lzop -d decodes: the size it writes blocks in, as
// `lzop -9` of the kernel's build (scripts/Makefile.lib) writes them. Its
// format allows up to 64 MiB, but lzop -d refuses more than this.
constexpr std::size_t lzop_block_max = 256 << 10;

// Where the reader is in the container: `at` moves on as it reads.
struct lzop_reader {
	const unsigned char *at;
	const unsigned char *end;
	std::uint32_t flags = 0;  // the header's, once read
	std::uint32_t filter = 0; // the header's delta filter, 0 for none
	bool header_read = false;
};

enum class lzop_result {
	block,	      // a block was decoded into the buffer
	end,	      // the end marker, and nothing after it that lzop -d refuses
	truncated,    // the input ends inside the header or a block
	not_lzop,     // no lzop magic where a header must begin
	bad_header,   // a checksum in the header that does not match, or a version before lzop's first
	unsupported,  // a version, method, level, flag or filter that lzop -d does not take
	too_large,    // a block larger than the buffer, or than lzop_block_max
	corrupt,      // LZO1X data that does not decode to the block's size, or more of it than that
	bad_checksum, // a block whose checksum does not match
	trailing,     // data after the end marker that lzop -d refuses
};

// Reads the header first if need be, then decodes the next block into `out`,
// which holds `room` bytes, and sets `size` to its length (0 for any other
// result). Never reads outside [at, end) or writes outside [out, out + room).
// "lzop -d" above is lzop -d -c, whose exit status 2 for a warning is a
// refusal too. After a result other than block `at` stays where it was, so
// that another call gives the same result.
lzop_result lzop_next(lzop_reader &reader, unsigned char *out, std::size_t room, std::size_t &size);

#endif
