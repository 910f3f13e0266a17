// SPDX-License-Identifier: MIT
// lzop's container, read from memory: its header, then one block a call,
// with each block's LZO1X data decoded, its delta filter undone and its
// checksums checked, as lzop -d -c takes or refuses them. Nothing here
// allocates or makes a system call, so that it runs under seccomp strict mode.
#include "lzo.hpp"

#include <cstring>

#include <zlib.h>

namespace {

constexpr unsigned char magic[] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
// lzop 1.04's: lzop -d refuses a file that needs a newer lzop.
constexpr std::uint32_t newest_version = 0x1040;
constexpr std::uint32_t first_version = 0x0900;
// Before it, headers lack the version needed, the level and the high mtime.
constexpr std::uint32_t version_0940 = 0x0940;

// The header's flags.
enum : std::uint32_t {
	adler32_d = 0x1,
	adler32_c = 0x2,
	extra_field = 0x40,
	crc32_d = 0x100,
	crc32_c = 0x200,
	multipart = 0x400,
	filter_flag = 0x800,
	header_crc32 = 0x1000,
	// The flags above and the ones for lzop's own use, the system and
	// the character set of the name: any other is one lzop -d does not
	// know.
	known_flags = 0xfff03fff,
};

constexpr std::uint32_t max_filter = 16;

// A cursor on the input that never moves past its end.
struct cursor {
	const unsigned char *at;
	const unsigned char *end;

	bool skip(std::size_t n)
	{
		if (static_cast<std::size_t>(end - at) < n)
			return false;
		at += n;
		return true;
	}

	// lzop writes its fields big-endian.
	bool be(std::size_t n, std::uint32_t &value)
	{
		if (static_cast<std::size_t>(end - at) < n)
			return false;
		value = 0;
		while (n-- > 0)
			value = value << 8 | *at++;
		return true;
	}
};

std::uint32_t checksum(bool crc, const unsigned char *data, std::size_t length)
{
	if (crc)
		return static_cast<std::uint32_t>(crc32_z(0, data, length));
	return static_cast<std::uint32_t>(adler32_z(1, data, length));
}

// LZO1X data decoded into exactly [out, op_end). Each lzop block is
// compressed on its own, so matches reach back into this block alone.
struct lzo1x {
	const unsigned char *ip;
	const unsigned char *const ip_end;
	unsigned char *const out;
	unsigned char *op;
	unsigned char *const op_end;

	bool byte(unsigned &b)
	{
		if (ip == ip_end)
			return false;
		b = *ip++;
		return true;
	}

	bool le16(unsigned &value)
	{
		unsigned low, high;
		if (!byte(low) || !byte(high))
			return false;
		value = low | high << 8;
		return true;
	}

	// A length in the instruction's low bits, or past them in zero bytes
	// worth 255 each and a last one that is not zero. A block's data is
	// at most lzop_block_max bytes, so that even 32 bits hold the sum;
	// input that ends inside it fails at the read that follows any length.
	std::size_t length(unsigned t, unsigned mask)
	{
		std::size_t n = t & mask;
		if (n != 0)
			return n;
		n = mask;
		unsigned b = 0;
		while (byte(b) && b == 0)
			n += 255;
		return n + b;
	}

	bool literals(std::size_t n)
	{
		const auto in_left = static_cast<std::size_t>(ip_end - ip);
		const auto out_left = static_cast<std::size_t>(op_end - op);
		if (in_left < n || out_left < n)
			return false;
		// Most runs are short: 16 bytes in two fixed moves, where both
		// sides have them, cost less than a call. What is written past
		// the run lies within the block, and is written again before
		// anything reads it.
		if (n <= 16 && in_left >= 16 && out_left >= 16) {
			std::memcpy(op, ip, 8);
			std::memcpy(op + 8, ip + 8, 8);
		} else {
			std::memcpy(op, ip, n);
		}
		ip += n;
		op += n;
		return true;
	}

	// A match may overlap what it writes. Its bytes repeat every
	// `distance`, and so every multiple of it: once a multiple of 8 or
	// more is written byte by byte, the rest goes 8 at a time, each from
	// bytes written already, where the block has room past the match for
	// the last 8.
	bool match(std::size_t distance, std::size_t n)
	{
		const auto out_left = static_cast<std::size_t>(op_end - op);
		if (distance > static_cast<std::size_t>(op - out) || n > out_left)
			return false;
		const unsigned char *const from = op - distance;
		const std::size_t period = distance >= 8 ? distance : distance * ((8 + distance - 1) / distance);
		std::size_t done = 0;
		if (out_left - n >= 8) {
			for (; done < n && done + distance < period; done++)
				op[done] = from[done];
			for (; done < n; done += 8)
				std::memcpy(op + done, from + done + distance - period, 8);
		} else {
			for (; done < n; done++)
				op[done] = from[done];
		}
		op += n;
		return true;
	}

	bool decode()
	{
		// How many literals the last instruction copied, 4 standing for
		// more: it tells what an instruction below 16 means.
		unsigned state = 0;
		unsigned t;
		if (!byte(t))
			return false;
		// A first byte past 17 is a run of literals alone.
		if (t > 17) {
			const unsigned run = t - 17;
			if (!literals(run) || !byte(t))
				return false;
			state = run < 4 ? run : 4;
		}
		for (;;) {
			std::size_t n, distance;
			unsigned d, h;
			if (t >= 64) {
				if (!byte(h))
					return false;
				n = (t >> 5) + 1;
				distance = (h << 3) + (t >> 2 & 7) + 1;
				d = t;
			} else if (t >= 32) {
				n = length(t, 31) + 2;
				if (!le16(d))
					return false;
				distance = (d >> 2) + 1;
			} else if (t >= 16) {
				n = length(t, 7) + 2;
				if (!le16(d))
					return false;
				distance = 16384 + ((t & 8) << 11) + (d >> 2);
				if (distance == 16384)
					return ip == ip_end && op == op_end;
			} else if (state == 0) {
				if (!literals(length(t, 15) + 3) || !byte(t))
					return false;
				state = 4;
				continue;
			} else {
				if (!byte(h))
					return false;
				n = state == 4 ? 3 : 2;
				distance = (h << 2) + (t >> 2) + (state == 4 ? 2049 : 1);
				d = t;
			}
			state = d & 3;
			if (!match(distance, n) || !literals(state) || !byte(t))
				return false;
		}
	}
};

lzop_result read_header(lzop_reader &reader)
{
	cursor in{reader.at, reader.end};
	const std::size_t available = static_cast<std::size_t>(in.end - in.at);
	if (available > 0 && std::memcmp(in.at, magic, available < sizeof magic ? available : sizeof magic) != 0)
		return lzop_result::not_lzop;
	if (!in.skip(sizeof magic))
		return lzop_result::truncated;

	const unsigned char *const start = in.at;
	std::uint32_t version, library, needed = first_version, method, level = 0, flags, filter = 0, name, sum;
	if (!in.be(2, version))
		return lzop_result::truncated;
	const bool full = version >= version_0940;
	if (!in.be(2, library) || (full && !in.be(2, needed)) || !in.be(1, method) || (full && !in.be(1, level)) ||
	    !in.be(4, flags) || ((flags & filter_flag) && !in.be(4, filter)) || !in.skip(full ? 12 : 8) ||
	    !in.be(1, name) || !in.skip(name))
		return lzop_result::truncated;
	const unsigned char *const summed_end = in.at;
	if (!in.be(4, sum))
		return lzop_result::truncated;
	const bool crc = flags & header_crc32;
	if (sum != checksum(crc, start, static_cast<std::size_t>(summed_end - start)))
		return lzop_result::bad_header;
	if (version < first_version || needed < first_version)
		return lzop_result::bad_header;
	// lzop -d -c takes a multipart archive but warns, and so exits 2.
	if (needed > newest_version || method < 1 || method > 3 || level > 9 || (flags & ~known_flags) ||
	    (flags & multipart))
		return lzop_result::unsupported;

	if (flags & extra_field) {
		const unsigned char *const extra = in.at;
		std::uint32_t length, extra_sum;
		if (!in.be(4, length) || !in.skip(length) || !in.be(4, extra_sum))
			return lzop_result::truncated;
		if (extra_sum != checksum(crc, extra, static_cast<std::size_t>(in.at - 4 - extra)))
			return lzop_result::bad_header;
	}
	reader.at = in.at;
	reader.flags = flags;
	reader.filter = filter;
	reader.header_read = true;
	return lzop_result::block;
}

// What lzop -d -c does after the end marker: zeros it skips; another
// lzop stream it decodes but calls a multipart archive, and anything
// else trailing garbage, warning of either and so exiting 2.
lzop_result after_end(const unsigned char *at, const unsigned char *end)
{
	for (; at < end; at++)
		if (*at != 0)
			return lzop_result::trailing;
	return lzop_result::end;
}

// lzop's filter stored each byte less the one `filter` bytes before it.
void unfilter(unsigned char *data, std::size_t length, std::size_t filter)
{
	if (filter == 0)
		return;
	for (std::size_t i = filter; i < length; i++)
		data[i] = static_cast<unsigned char>(data[i] + data[i - filter]);
}

} // namespace

lzop_result lzop_next(lzop_reader &reader, unsigned char *out, std::size_t room, std::size_t &size)
{
	size = 0;
	if (!reader.header_read) {
		const lzop_result header = read_header(reader);
		if (header != lzop_result::block)
			return header;
	}

	cursor in{reader.at, reader.end};
	std::uint32_t decoded, coded;
	if (!in.be(4, decoded))
		return lzop_result::truncated;
	if (decoded == 0)
		return after_end(in.at, in.end);
	if (!in.be(4, coded))
		return lzop_result::truncated;
	if (coded > decoded)
		return lzop_result::corrupt;
	if (decoded > lzop_block_max || decoded > room)
		return lzop_result::too_large;

	const std::uint32_t flags = reader.flags;
	const bool stored = coded == decoded;
	std::uint32_t decoded_adler = 1, decoded_crc = 0;
	if (((flags & adler32_d) && !in.be(4, decoded_adler)) || ((flags & crc32_d) && !in.be(4, decoded_crc)))
		return lzop_result::truncated;
	// A stored block has no checksums of compressed data: lzop -d checks
	// its data against those of the decoded data in their place.
	std::uint32_t coded_adler = decoded_adler, coded_crc = decoded_crc;
	if (!stored && (((flags & adler32_c) && !in.be(4, coded_adler)) || ((flags & crc32_c) && !in.be(4, coded_crc))))
		return lzop_result::truncated;
	const unsigned char *const data = in.at;
	if (!in.skip(coded))
		return lzop_result::truncated;
	if (((flags & adler32_c) && checksum(false, data, coded) != coded_adler) ||
	    ((flags & crc32_c) && checksum(true, data, coded) != coded_crc))
		return lzop_result::bad_checksum;

	if (stored) {
		std::memcpy(out, data, decoded);
	} else {
		lzo1x decoder{data, in.at, out, out, out + decoded};
		if (!decoder.decode())
			return lzop_result::corrupt;
	}
	// lzop -d refuses an unknown filter only once it has a block to undo.
	if (reader.filter > max_filter)
		return lzop_result::unsupported;
	unfilter(out, decoded, reader.filter);
	if (((flags & adler32_d) && checksum(false, out, decoded) != decoded_adler) ||
	    ((flags & crc32_d) && checksum(true, out, decoded) != decoded_crc))
		return lzop_result::bad_checksum;
	reader.at = in.at;
	size = decoded;
	return lzop_result::block;
}
