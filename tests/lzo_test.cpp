// SPDX-License-Identifier: MIT
// lzop_next against lzop itself: lzop's files, of every level and checksum
// choice, decode to what was compressed and to what lzop -d writes; damaged
// and crafted ones are refused where lzop -d -c refuses them, with the
// blocks before the fault written as lzop -d writes them.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <zlib.h>

#include "lzo.hpp"

// With no default, a result missing here is a warning of -Wswitch.
static const char *name_of(lzop_result result)
{
	switch (result) {
	case lzop_result::block:
		return "block";
	case lzop_result::end:
		return "end";
	case lzop_result::truncated:
		return "truncated";
	case lzop_result::not_lzop:
		return "not_lzop";
	case lzop_result::bad_header:
		return "bad_header";
	case lzop_result::unsupported:
		return "unsupported";
	case lzop_result::too_large:
		return "too_large";
	case lzop_result::corrupt:
		return "corrupt";
	case lzop_result::bad_checksum:
		return "bad_checksum";
	case lzop_result::trailing:
		return "trailing";
	}
	return "(not an lzop_result)";
}

// gtest looks this up through the argument's type, so it stands at global scope and not in the
// unnamed namespace below. A failed comparison then prints "corrupt" and not a bare number.
static void PrintTo(lzop_result result, std::ostream *os)
{
	*os << name_of(result);
}

namespace {

using bytes = std::vector<unsigned char>;

struct run_result {
	// Standard output alone: what the command writes to standard error goes to /dev/null.
	bytes out;
	int status; // the exit status, or -1 if killed
};

// Runs a shell command line with `input` as its standard input.
run_result run(const std::string &command, const bytes &input)
{
	// mkstemp writes the file's real name over the X's in place, so the string must be modifiable,
	// and the later uses of it name the file that was made.
	std::string name = testing::TempDir() + "lzo_test.XXXXXX";
	const int fd = mkstemp(name.data());
	// The input goes through a file and not a pipe. The test then never has to write and read at
	// once, and a command that stops reading early can neither block it nor end it with SIGPIPE.
	if (fd < 0 || write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) || close(fd) != 0) {
		ADD_FAILURE() << "cannot write " << name;
		return {{}, -1};
	}
	// The -1 stays unless the command is seen to exit by itself, so it stands for a failed popen
	// as well as for a death by signal.
	run_result result{{}, -1};
	FILE *const pipe = popen((command + " <" + name + " 2>/dev/null").c_str(), "r");
	if (!pipe) {
		ADD_FAILURE() << "cannot run " << command;
		unlink(name.c_str());
		return result;
	}
	unsigned char buffer[65536];
	std::size_t n;
	// Read until the command closes its output, before pclose: closing the pipe earlier could end
	// the command with SIGPIPE and change both its status and its output.
	while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
		result.out.insert(result.out.end(), buffer, buffer + n);
	const int status = pclose(pipe);
	unlink(name.c_str());
	if (WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	return result;
}

// A failure is recorded, but the output is still returned: gtest's ASSERT macros need a function
// that returns void, so the caller goes on with what there is.
bytes lzop(const std::string &options, const bytes &input)
{
	run_result r = run("lzop -q -c " + options, input);
	EXPECT_EQ(r.status, 0) << "lzop " << options;
	return r.out;
}

// Leaves the status to the caller, since most damaged inputs are meant to make lzop fail.
run_result lzop_d(const bytes &input)
{
	return run("lzop -d -q -c", input);
}

struct decoded {
	// The first result other than block, which is what ended the loop in decode.
	lzop_result result;
	// The blocks before that result, joined; a block that failed adds nothing.
	bytes data;
	std::size_t blocks = 0;
};

constexpr std::size_t guard = 64;
constexpr unsigned char canary = 0xa5;

// The input's bytes, ending where a page that may not be read begins, so
// that a read past them faults in every build.
class fenced {
      public:
	// Maps the input's size rounded up to whole pages, and one page more as the fence. With pages
	// of 4096 and 5000 bytes of input, length is 8192 + 4096 = 12288, the fence starts at 8192 and
	// begin is 8192 - 5000 = 3192. An empty input maps the fence alone, and begin points right at
	// it.
	explicit fenced(const bytes &input)
	{
		// Protection works on whole pages, whose size differs between machines, so it is asked for
		// and not assumed.
		const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
		length = (input.size() + page - 1) / page * page + page;
		void *const map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (map == MAP_FAILED)
			throw std::runtime_error("mmap");
		base = static_cast<unsigned char *>(map);
		if (mprotect(base + length - page, page, PROT_NONE) != 0)
			throw std::runtime_error("mprotect");
		// The input is pushed up against the fence, so the slack of the rounding lies before it,
		// where a read would not fault. It may start at an odd address.
		begin = base + length - page - input.size();
		std::copy(input.begin(), input.end(), begin);
	}
	// The destructor unmaps the pages, so a copy would unmap them a second time.
	fenced(const fenced &) = delete;
	fenced &operator=(const fenced &) = delete;
	~fenced()
	{
		munmap(base, length);
	}

	// Where the input starts, which is in general not where the mapping starts: munmap needs base.
	unsigned char *begin;

      private:
	unsigned char *base;
	std::size_t length;
};

// Decodes the whole input, block by block, into `room` bytes followed by
// a guard that no write may reach, checked in every build.
decoded decode(const bytes &input, std::size_t room = lzop_block_max)
{
	// Must outlive the reader, which only points into it.
	const fenced in(input);
	const std::unique_ptr<unsigned char[]> out(new unsigned char[room + guard]);
	std::fill(out.get() + room, out.get() + room + guard, canary);
	// The one reader serves every call: it carries the place in the input from block to block.
	lzop_reader reader{in.begin, in.begin + input.size()};
	decoded d;
	// Not 0, so that the check after the loop shows that lzop_next sets the size to 0 even when
	// its very first call gives no block.
	std::size_t size = 1;
	auto guard_kept = [&] {
		return std::all_of(out.get() + room, out.get() + room + guard,
				   [](unsigned char b) { return b == canary; });
	};
	while ((d.result = lzop_next(reader, out.get(), room, size)) == lzop_result::block) {
		EXPECT_LE(size, room);
		// Each block is decoded to the start of the same buffer, so it has to be copied out before
		// the next call overwrites it.
		d.data.insert(d.data.end(), out.get(), out.get() + size);
		d.blocks++;
	}
	// Once is enough: nothing restores the guard between blocks, so damage from an earlier block
	// still shows, as does that of the block that failed.
	EXPECT_TRUE(guard_kept()) << "written past the room";
	EXPECT_EQ(size, 0u) << "a size given with no block";
	if (d.result == lzop_result::end) {
		// The end must hold: a caller that asks again gets the same answer, not a truncated or a
		// new block.
		EXPECT_EQ(lzop_next(reader, out.get(), room, size), lzop_result::end) << "not the end once more";
	}
	return d;
}

// Equal, or where they part.
testing::AssertionResult same(const bytes &got, const bytes &want)
{
	if (got == want)
		return testing::AssertionSuccess();
	// Where one is the start of the other, this stops at the shorter one's size: {1, 2, 3} against
	// {1, 2} differ at 2.
	std::size_t at = 0;
	while (at < got.size() && at < want.size() && got[at] == want[at])
		at++;
	return testing::AssertionFailure()
	       << got.size() << " bytes against " << want.size() << ", first differing at " << at;
}

// The inputs, made once: each a kind of data that leads lzop's compressors
// down other paths.
struct data_set {
	const char *name;
	bytes data;
};

bytes random_bytes(std::size_t size, unsigned seed)
{
	// The standard fixes the sequence of mt19937 for a given seed, so every run and every library
	// gives the same bytes, and a failure can be repeated.
	std::mt19937 generator(seed);
	bytes data(size);
	for (unsigned char &b : data)
		b = static_cast<unsigned char>(generator());
	return data;
}

bytes text(std::size_t size)
{
	static const char *const words[] = {"the", "quick",  "brown", "fox",	 "jumps", "over",   "lazy",
					    "dog", "kernel", "image", "payload", "block", "stream", "setup"};
	std::mt19937 generator(7);
	std::string s;
	while (s.size() < size) {
		// A remainder and not uniform_int_distribution, whose results the standard leaves to each
		// library. The two draws stand in separate statements, which fixes their order.
		s += words[generator() % std::size(words)];
		s += generator() % 10 == 0 ? '\n' : ' ';
	}
	// The last word or separator may have run past the size.
	s.resize(size);
	return {s.begin(), s.end()};
}

// The left operand is taken by value, so the result of one + is moved into the next and a cached
// file that is passed in stays as it was.
bytes operator+(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

const std::vector<data_set> &data_sets()
{
	// Built at the first call and then shared by every row of the round trip.
	static const std::vector<data_set> sets = [] {
		// The sizes pick the distances of the matches: 3000 lies past the 2048 that short_match
		// can reach, and 40 KiB past the 16 KiB of middle_match, so each needs another kind of
		// instruction.
		const bytes chunk = random_bytes(40 << 10, 3);
		const bytes small_chunk = random_bytes(3000, 4);
		return std::vector<data_set>{
			{"empty", {}},
			{"one_byte", {'x'}},
			{"text_of_three_blocks", text(600 << 10)},
			{"random_of_two_blocks", random_bytes(300 << 10, 1)},
			{"zeros", bytes(300 << 10)},
			// Matches from 40 KiB and 3000 bytes back.
			{"far_repeats", chunk + chunk + chunk + small_chunk + small_chunk + small_chunk},
			// Compressed and stored blocks in one file.
			{"mixed", text(200 << 10) + random_bytes(200 << 10, 2) + bytes(100 << 10)},
		};
	}();
	return sets;
}

struct option_set {
	// Becomes part of a test's name, where gtest takes only letters, digits and underscores.
	const char *name;
	const char *options;
};

// The choices differ in how many checksums stand before a block's data: none with -F, one by
// default, and a second one, of the coded bytes, for a compressed block with -CC.
const option_set option_sets[] = {
	{"adler32", ""},
	{"crc32", "--crc32"},
	{"no_checksum", "-F"},
	{"adler32_of_both", "-CC"},
	{"crc32_of_both", "--crc32 -CC"},
	{"filter_1", "--filter=1"},
	{"filter_16_crc32", "--filter=16 --crc32"},
};

class lzop_round_trip : public testing::TestWithParam<std::tuple<int, option_set>> {};

TEST_P(lzop_round_trip, gives_what_was_compressed_and_what_lzop_d_gives)
{
	const auto &[level, options] = GetParam();
	// Joined as "--crc32 -5"; with no options it is " -5".
	std::string arguments = options.options;
	arguments += " -";
	arguments += std::to_string(level);
	for (const data_set &set : data_sets()) {
		SCOPED_TRACE(set.name);
		const bytes compressed = lzop(arguments, set.data);
		const run_result reference = lzop_d(compressed);
		// With no reference to compare with, the rest of the row would say nothing, so it ends
		// here.
		ASSERT_EQ(reference.status, 0);
		const decoded got = decode(compressed);
		EXPECT_EQ(got.result, lzop_result::end);
		EXPECT_TRUE(same(got.data, set.data));
		EXPECT_TRUE(same(got.data, reference.out));
		// The size divided by the block size, rounded up: 600 KiB in blocks of 256 KiB makes 3,
		// and an empty input makes 0, as its file holds a header and an end marker alone.
		EXPECT_EQ(got.blocks, (set.data.size() + lzop_block_max - 1) / lzop_block_max);
	}
}

// Range leaves out its end, so the levels are 1 to 9; with the 7 option sets that makes 63 tests,
// named like "level_5_crc32".
INSTANTIATE_TEST_SUITE_P(levels_and_checksums, lzop_round_trip,
			 testing::Combine(testing::Range(1, 10), testing::ValuesIn(option_sets)),
			 [](const testing::TestParamInfo<lzop_round_trip::ParamType> &row) {
				 std::string name = "level_";
				 name += std::to_string(std::get<0>(row.param));
				 name += '_';
				 return name + std::get<1>(row.param).name;
			 });

// The damaged files start from lzop's own, whose header from standard
// input is 38 bytes and whose first block's sizes and checksums follow.
constexpr std::size_t header_size = 38;
// A block starts with its decoded size and its coded size, 4 bytes each, then 4 bytes for each
// checksum. With one checksum the data of the first block therefore starts at 38 + 12 = 50.
constexpr std::size_t first_block = header_size;
// The fields before it, in the order that header writes them: 9 bytes of magic, three versions of
// 2, method and level of 1 each, flags and mode of 4 each, 25 in all. A change here leaves every
// field that steers the reader intact, so only the header's checksum can tell.
constexpr std::size_t header_mtime = 25;

// Runs lzop once for each pair of options and kind of data and keeps the file, since one case may
// ask for the same file several times. Random data does not shrink, so its blocks are stored; the
// text gives compressed ones. The reference stays valid until the program ends, and callers change
// only copies.
const bytes &compressed(const char *options, bool random = false)
{
	// A list, whose elements stay where they are as it grows.
	static std::list<std::tuple<std::string, bool, bytes>> made;
	for (const auto &[o, r, file] : made)
		if (o == options && r == random)
			return file;
	bytes file = lzop(std::string("-5 ") + options, random ? random_bytes(300 << 10, 1) : text(600 << 10));
	// The second byte of the decoded size, high byte first: 256 KiB is 00 04 00 00.
	EXPECT_EQ(file[first_block + 1], 0x04) << "the first block is not 256 KiB: the offsets below are wrong";
	made.emplace_back(options, random, std::move(file));
	// The element in the list, not the local file, which has been moved from and is about to go.
	return std::get<2>(made.back());
}

bytes cut(bytes file, std::size_t size)
{
	// Every caller passes a size below the file's; a larger one would pad it with zeros instead.
	file.resize(size);
	return file;
}

bytes flip(bytes file, std::size_t at)
{
	// Flipping a bit always changes the byte, whatever it held, which storing a fixed value would
	// not.
	file[at] ^= 0x10;
	return file;
}

// The offset of the second block, past the first one's sizes, checksums and data.
std::size_t second_block(const bytes &file, std::size_t checksums)
{
	// The coded size, high byte first, stands after the 4 bytes of the decoded size.
	const std::size_t coded = static_cast<std::size_t>(file[first_block + 4]) << 24 |
				  static_cast<std::size_t>(file[first_block + 5]) << 16 |
				  static_cast<std::size_t>(file[first_block + 6]) << 8 | file[first_block + 7];
	// For a stored block of 256 KiB with one checksum this gives 38 + 8 + 4 + 262144 = 262194. The
	// cases count from here: + 8 is the checksum of the decoded data, + 12 the second checksum
	// where there are two, + 100 is inside the data, and - 1 is the last byte of the first block.
	// A wrong number of checksums would move them all.
	return first_block + 8 + 4 * checksums + coded;
}

void put_be(bytes &b, std::uint32_t value, int n)
{
	// Appends the low n bytes of the value, highest first: 0x0940 with n = 2 gives 09 40. Higher
	// bits are dropped, and n may be at most 4, the width of the value.
	while (n-- > 0)
		b.push_back(static_cast<unsigned char>(value >> (8 * n)));
}

std::uint32_t sum(bool crc, const unsigned char *data, std::size_t size)
{
	// The two start from different values, 0 for CRC-32 and 1 for Adler-32; another start would
	// give another sum for the same bytes.
	return static_cast<std::uint32_t>(crc ? crc32_z(0, data, size) : adler32_z(1, data, size));
}

// A header written field by field, for the fields lzop does not write itself.
struct header_fields {
	std::uint32_t version = 0x1040;
	// Written only when version is at least 0x0940, as is level; with an older version, setting
	// either changes nothing.
	std::uint32_t needed = 0x0940;
	std::uint32_t method = 1;
	std::uint32_t level = 5;
	// Three bits also change what header writes: 0x800 adds the filter field, 0x1000 makes its
	// checksums CRC-32 and not Adler-32, and 0x40 announces the extra field. That last one is set
	// through extra, so that the flag and the field agree.
	std::uint32_t flags = 0x03000000;
	// Written only with 0x800 in flags, so a case has to set both.
	std::uint32_t filter = 0;
	std::string name = {};
	bool extra = false;
	bytes extra_data = {};
	// Adds 1 to the extra field's checksum and leaves its length and data right, so that nothing
	// but the checksum can be refused.
	bool extra_sum_wrong = false;
};

bytes header(const header_fields &h)
{
	bytes b = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
	// The older form lacks three fields, of 2, 1 and 4 bytes, so with no name it is 31 bytes long
	// and not 38.
	const bool full = h.version >= 0x0940;
	put_be(b, h.version, 2);
	put_be(b, 0x20a0, 2);
	if (full)
		put_be(b, h.needed, 2);
	put_be(b, h.method, 1);
	if (full)
		put_be(b, h.level, 1);
	put_be(b, h.flags | (h.extra ? 0x40 : 0), 4);
	if (h.flags & 0x800)
		put_be(b, h.filter, 4);
	put_be(b, 0644, 4);
	// A fixed time, so that the file is the same in every run.
	put_be(b, 1700000000, 4);
	if (full)
		put_be(b, 0, 4);
	// One byte of length and then the name, with no terminator; an empty name is the single byte
	// 0.
	put_be(b, static_cast<std::uint32_t>(h.name.size()), 1);
	b.insert(b.end(), h.name.begin(), h.name.end());
	const bool crc = h.flags & 0x1000;
	// The sum leaves out the 9 bytes of magic and covers the rest up to the end of the name. It
	// must come after all those fields and before the extra field, which has a sum of its own.
	put_be(b, sum(crc, b.data() + 9, b.size() - 9), 4);
	if (h.extra) {
		// The extra field's sum starts at its length, not at its data. Three bytes of data make 4
		// + 3 + 4 = 11 bytes, so the case that cuts 5 off the end leaves two of the three.
		const std::size_t from = b.size();
		put_be(b, static_cast<std::uint32_t>(h.extra_data.size()), 4);
		b.insert(b.end(), h.extra_data.begin(), h.extra_data.end());
		put_be(b, sum(crc, b.data() + from, b.size() - from) + (h.extra_sum_wrong ? 1 : 0), 4);
	}
	return b;
}

// A block with no checksums, as with lzop -F.
bytes block(std::uint32_t decoded_size, const bytes &data)
{
	// Writes the sizes as they are given and checks nothing, so that a case can make them
	// disagree. Equal sizes mark a stored block, a smaller coded size a compressed one.
	bytes b;
	put_be(b, decoded_size, 4);
	put_be(b, static_cast<std::uint32_t>(data.size()), 4);
	return b + data;
}

bytes end_marker()
{
	// Four zero bytes where the next block's decoded size would stand.
	return bytes(4);
}

// LZO1X instructions by hand: "abcd" as a first literal run, then
// whatever the case needs, then the end of the stream.
const bytes abcd = {21, 'a', 'b', 'c', 'd'};
// The distance bits are what make this an end: 0x11 0x04 0x00 is a match from far back instead.
// The lowest two bits of the second byte do not count, so 0x11 0x03 0x00 ends a stream too.
const bytes stream_end = {0x11, 0, 0};
// A 3-byte match from `distance` (1..2048) back, with no literals after it.
bytes short_match(unsigned distance)
{
	// The low three bits of distance - 1 go into bits 2 to 4 of the first byte, the other eight
	// into the second. A distance of 4 gives 0x4c 0x00. The lowest two bits stay 0, which means no
	// literals follow.
	const unsigned d = distance - 1;
	return {static_cast<unsigned char>(0x40 | (d & 7) << 2), static_cast<unsigned char>(d >> 3)};
}
// A match of 3..33 bytes from up to 16 KiB back, then `literals` (0..3).
bytes middle_match(unsigned length, unsigned distance, unsigned literals = 0)
{
	// Distance - 1 sits above the two bits that count the literals, low byte first.
	// middle_match(10, 3, 2) gives 0x28 0x0a 0x00, and the caller must then append the two
	// literals. A length of 2 or 34 would leave the low five bits 0, which announces a longer
	// length in the bytes that follow.
	const unsigned d = (distance - 1) << 2 | literals;
	return {static_cast<unsigned char>(0x20 | (length - 2)), static_cast<unsigned char>(d),
		static_cast<unsigned char>(d >> 8)};
}

// 34 bytes: "abcd", then "d" 30 times.
bytes valid()
{
	// 11 coded bytes for 34 decoded ones, so a block that holds it counts as compressed and not as
	// stored.
	return abcd + middle_match(30, 1) + stream_end;
}

struct failure_case {
	const char *name;
	// A function and not the bytes themselves, so that lzop runs only when the case does, not
	// while the table is set up.
	bytes (*make)();
	lzop_result expected;
	int lzop_status; // lzop -d -q -c's: 0 took it, 2 warned, 1 refused
	// A smaller room makes lzop_next refuse a block that lzop itself, which is not given this
	// limit, decodes.
	std::size_t room = lzop_block_max;
	bool lzop_writes_more = false; // what lzop -d writes goes on past ours
};

void PrintTo(const failure_case &c, std::ostream *os)
{
	*os << c.name;
}

class lzop_failure : public testing::TestWithParam<failure_case> {};

TEST_P(lzop_failure, is_refused_as_lzop_d_refuses_it)
{
	const failure_case &c = GetParam();
	const bytes input = c.make();
	const decoded got = decode(input, c.room);
	EXPECT_EQ(got.result, c.expected);
	const run_result reference = lzop_d(input);
	EXPECT_EQ(reference.status, c.lzop_status);
	// Here only our room was too small: lzop wrote the whole payload, so there is nothing to
	// compare. Where lzop refuses the block's size as well, the outputs are still compared.
	if (c.expected == lzop_result::too_large && c.lzop_status == 0)
		return;
	if (c.lzop_writes_more) {
		// Shows that the case needs its flag, and makes sure that cut shortens the reference to
		// our size and does not pad it.
		ASSERT_GT(reference.out.size(), got.data.size());
		EXPECT_TRUE(same(got.data, cut(reference.out, got.data.size())));
	} else {
		EXPECT_TRUE(same(got.data, reference.out));
	}
}

// clang-format off
const failure_case failure_cases[] = {
	// Cut short.
	{"empty", [] { return bytes(); }, lzop_result::truncated, 1},
	{"truncated_in_magic", [] { return cut(compressed(""), 5); }, lzop_result::truncated, 1},
	{"truncated_in_header", [] { return cut(compressed(""), 20); }, lzop_result::truncated, 1},
	{"truncated_in_header_checksum", [] { return cut(compressed(""), header_size - 2); }, lzop_result::truncated, 1},
	{"truncated_after_header", [] { return cut(compressed(""), header_size); }, lzop_result::truncated, 1},
	{"truncated_in_block_sizes", [] { return cut(compressed(""), first_block + 6); }, lzop_result::truncated, 1},
	{"truncated_in_block_checksum", [] { return cut(compressed(""), first_block + 10); }, lzop_result::truncated, 1},
	{"truncated_in_first_block", [] { return cut(compressed(""), first_block + 12 + 1000); }, lzop_result::truncated, 1},
	{"truncated_in_last_block", [] { return cut(compressed(""), compressed("").size() - 100); }, lzop_result::truncated, 1},
	{"truncated_in_end_marker", [] { return cut(compressed(""), compressed("").size() - 2); }, lzop_result::truncated, 1},
	{"truncated_in_stored_block", [] { return cut(compressed("", true), first_block + 12 + 1000); }, lzop_result::truncated, 1},

	// One byte changed, in the second block: the first is written.
	{"flipped_stored_data_adler32", [] { return flip(compressed("", true), second_block(compressed("", true), 1) + 100); }, lzop_result::bad_checksum, 1},
	{"flipped_stored_data_crc32", [] { return flip(compressed("--crc32", true), second_block(compressed("--crc32", true), 1) + 100); }, lzop_result::bad_checksum, 1},
	{"flipped_stored_data_no_checksum", [] { return flip(compressed("-F", true), second_block(compressed("-F", true), 0) + 100); }, lzop_result::end, 0},
	{"flipped_compressed_data_adler32", [] { return flip(compressed("-CC"), second_block(compressed("-CC"), 2) + 100); }, lzop_result::bad_checksum, 1},
	{"flipped_compressed_data_crc32", [] { return flip(compressed("-CC --crc32"), second_block(compressed("-CC --crc32"), 2) + 100); }, lzop_result::bad_checksum, 1},
	{"flipped_end_of_stream_no_checksum", [] { return flip(compressed("-F"), second_block(compressed("-F"), 0) - 1); }, lzop_result::corrupt, 1},
	{"flipped_checksum_of_compressed_adler32", [] { return flip(compressed("-CC"), second_block(compressed("-CC"), 2) + 12); }, lzop_result::bad_checksum, 1},
	{"flipped_checksum_of_compressed_crc32", [] { return flip(compressed("-CC --crc32"), second_block(compressed("-CC --crc32"), 2) + 12); }, lzop_result::bad_checksum, 1},
	{"flipped_decoded_checksum", [] { return flip(compressed(""), second_block(compressed(""), 1) + 8); }, lzop_result::bad_checksum, 1},

	// The header.
	{"short_not_lzop", [] { return bytes{'j', 'u', 'n', 'k'}; }, lzop_result::not_lzop, 1},
	{"not_lzop", [] { bytes b = compressed(""); b[1] = 'X'; return b; }, lzop_result::not_lzop, 1},
	{"header_checksum_wrong", [] { return flip(compressed(""), header_size - 1); }, lzop_result::bad_header, 1},
	{"header_field_changed", [] { return flip(compressed(""), header_mtime); }, lzop_result::bad_header, 1},
	{"header_crc32_field_changed", [] { return flip(compressed("--crc32"), header_mtime); }, lzop_result::bad_header, 1},
	{"method_unknown", [] { header_fields h; h.method = 4; return header(h) + end_marker(); }, lzop_result::unsupported, 1},
	{"method_0", [] { header_fields h; h.method = 0; return header(h) + block(34, valid()) + end_marker(); }, lzop_result::unsupported, 1},
	{"needs_lzop_before_0900", [] { header_fields h; h.needed = 0x0800; return header(h) + block(34, valid()) + end_marker(); }, lzop_result::bad_header, 1},
	{"level_10", [] { header_fields h; h.level = 10; return header(h) + end_marker(); }, lzop_result::unsupported, 1},
	{"level_0_is_the_default", [] { header_fields h; h.level = 0; return header(h) + block(34, valid()) + end_marker(); }, lzop_result::end, 0},
	{"flag_unknown", [] { header_fields h; h.flags |= 0x4000; return header(h) + end_marker(); }, lzop_result::unsupported, 1},
	{"needs_newer_lzop", [] { header_fields h; h.needed = 0x1050; return header(h) + end_marker(); }, lzop_result::unsupported, 1},
	{"multipart", [] { header_fields h; h.flags |= 0x400; return header(h) + block(34, valid()) + end_marker(); }, lzop_result::unsupported, 2, lzop_block_max, true},
	{"version_before_0900", [] { header_fields h; h.version = 0x0890; return header(h) + end_marker(); }, lzop_result::bad_header, 1},
	{"version_0930_header", [] { header_fields h; h.version = 0x0930; return header(h) + block(34, valid()) + end_marker(); }, lzop_result::end, 0},
	{"name", [] { header_fields h; h.name = "vmlinux.bin"; return header(h) + block(34, valid()) + end_marker(); }, lzop_result::end, 0},
	{"extra_field", [] { header_fields h; h.extra = true; h.extra_data = {1, 2, 3}; return header(h) + block(34, valid()) + end_marker(); }, lzop_result::end, 0},
	{"extra_field_checksum_wrong", [] { header_fields h; h.extra = true; h.extra_data = {1, 2, 3}; h.extra_sum_wrong = true; return header(h) + end_marker(); }, lzop_result::bad_header, 1},
	{"extra_field_truncated", [] { header_fields h; h.extra = true; h.extra_data = {1, 2, 3}; return cut(header(h), header(h).size() - 5); }, lzop_result::truncated, 1},
	{"filter_17", [] { header_fields h; h.flags |= 0x800; h.filter = 17; return header(h) + block(34, valid()) + end_marker(); }, lzop_result::unsupported, 1},
	{"filter_17_with_no_block", [] { header_fields h; h.flags |= 0x800; h.filter = 17; return header(h) + end_marker(); }, lzop_result::end, 0},
	{"filter_0", [] { header_fields h; h.flags |= 0x800; return header(h) + block(34, valid()) + end_marker(); }, lzop_result::end, 0},

	// Blocks' sizes.
	{"block_larger_than_room", [] { return compressed(""); }, lzop_result::too_large, 0, 1000},
	{"block_room_just_enough", [] { return header({}) + block(34, valid()) + end_marker(); }, lzop_result::end, 0, 34},
	{"block_one_byte_past_room", [] { return header({}) + block(34, valid()) + end_marker(); }, lzop_result::too_large, 0, 33},
	{"block_past_256_KiB", [] { return header({}) + block((256 << 10) + 1, bytes((256 << 10) + 1)) + end_marker(); }, lzop_result::too_large, 1, 512 << 10},
	{"block_of_256_KiB_stored", [] { return header({}) + block(256 << 10, random_bytes(256 << 10, 5)) + end_marker(); }, lzop_result::end, 0},
	{"block_coded_size_0", [] { return header({}) + block(7, {}) + end_marker(); }, lzop_result::corrupt, 1},
	{"block_coded_larger", [] { return header({}) + block(7, bytes(8)) + end_marker(); }, lzop_result::corrupt, 1},
	{"block_coded_larger_but_decodes", [] { return header({}) + block(4, {21, 'a', 'b', 'c', 'd', 0x11, 0, 0}) + end_marker(); }, lzop_result::corrupt, 1},

	// After the end marker.
	{"trailing_zeros", [] { return compressed("") + bytes(100); }, lzop_result::end, 0},
	{"trailing_garbage", [] { return compressed("") + bytes{'j', 'u', 'n', 'k'}; }, lzop_result::trailing, 2},
	{"trailing_zeros_then_garbage", [] { return compressed("") + bytes(20) + bytes{1}; }, lzop_result::trailing, 2},
	{"trailing_lzop_stream", [] { return compressed("") + compressed(""); }, lzop_result::trailing, 2, lzop_block_max, true},
	{"trailing_magic_alone", [] { return compressed("") + cut(compressed(""), 9); }, lzop_result::trailing, 1},
	{"trailing_magic_changed", [] { bytes b = cut(compressed(""), 12); b[5] = 0x0a; return compressed("") + b; }, lzop_result::trailing, 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(cases, lzop_failure, testing::ValuesIn(failure_cases),
			 [](const testing::TestParamInfo<failure_case> &row) { return std::string(row.param.name); });

// LZO1X streams by hand, each in one block, decoded into the block's size
// and no more.
struct stream_case {
	const char *name;
	bytes (*make)();
	// Both the decoded size that the block states and the room that decode gets, so the guard
	// starts right after the block's last byte.
	std::uint32_t size;
	lzop_result expected;
};

void PrintTo(const stream_case &c, std::ostream *os)
{
	*os << c.name;
}

class lzo1x_stream : public testing::TestWithParam<stream_case> {};

TEST_P(lzo1x_stream, decodes_as_lzop_d_does)
{
	const stream_case &c = GetParam();
	const bytes stream = c.make();
	// Else lzop and lzop_next take it for stored or refuse its sizes.
	ASSERT_LT(stream.size(), c.size);
	// The file carries no block checksums, so a bad stream has to be refused by the decoding
	// itself, as corrupt, and not by a sum that fails afterwards.
	const bytes file = header({}) + block(c.size, stream) + end_marker();
	const decoded got = decode(file, c.size);
	EXPECT_EQ(got.result, c.expected);
	const run_result reference = lzop_d(file);
	// A damaged stream has to be refused outright: lzop's status 2, a warning, would fail the
	// test.
	EXPECT_EQ(reference.status, c.expected == lzop_result::end ? 0 : 1);
	// With a single block, a refused stream must leave both outputs empty.
	EXPECT_TRUE(same(got.data, reference.out));
}

// First what decodes, then what reaches outside.
// clang-format off
const stream_case stream_cases[] = {
	{"literals_and_match", [] { return abcd + short_match(4) + middle_match(30, 1) + stream_end; }, 37, lzop_result::end},
	{"overlapping_match", [] { return abcd + middle_match(30, 1) + stream_end; }, 34, lzop_result::end},
	{"match_then_literals", [] { return abcd + middle_match(10, 3, 2) + bytes{'y', 'z'} + short_match(12) + stream_end; }, 19, lzop_result::end},
	// After 1..3 literals, an instruction below 16 copies 2 bytes.
	{"two_byte_match", [] { return bytes{18, 'a', 0x00, 0x00} + middle_match(30, 1) + stream_end; }, 33, lzop_result::end},
	// After 4 or more, 3 bytes from 2049..3072 back.
	{"far_three_byte_match", [] {
		// The length of a long literal run: the first 0 opens it, each of the seven zeros after it
		// adds 255, and the last byte ends it, so 3 + 15 + 7 * 255 + 249 = 2052 literals.
		bytes s = {0, 0, 0, 0, 0, 0, 0, 0, 249};
		const bytes run = random_bytes(2052, 6);
		// After the literals, 0x0c 0 copies 3 bytes from 2049 + 3 = 2052 back, the very first byte
		// of the output. With the 33 bytes of the last match that makes 2052 + 3 + 33 = 2088, and
		// the match keeps the stream, at 2069 bytes, shorter than its output.
		return s + run + bytes{0x0c, 0} + middle_match(33, 1) + stream_end; }, 2088, lzop_result::end},
	{"long_literal_run", [] { bytes s = {0, 0, 1}; return s + random_bytes(274, 8) + middle_match(33, 274) + stream_end; }, 307, lzop_result::end},
	// Literals that end the output, with more input after them than
	// output left: a copy of more than the run must not pass the block.
	{"literals_to_the_end", [] { return abcd + middle_match(30, 1) + bytes{10} + random_bytes(13, 9) + stream_end; }, 47, lzop_result::end},
	{"end_with_literal_bits", [] { return abcd + middle_match(30, 4) + bytes{0x11, 0x03, 0x00}; }, 34, lzop_result::end},
	{"distance_before_output", [] { return abcd + short_match(5) + middle_match(30, 1) + stream_end; }, 37, lzop_result::corrupt},
	{"far_distance_before_output", [] { return abcd + bytes{0x11, 0x04, 0x00} + stream_end; }, 40, lzop_result::corrupt},
	{"three_byte_distance_before_output", [] { return abcd + bytes{0x00, 0x00} + stream_end; }, 40, lzop_result::corrupt},
	{"two_byte_distance_before_output", [] { return bytes{18, 'a', 0x04, 0x00} + middle_match(30, 1) + stream_end; }, 33, lzop_result::corrupt},
	{"match_past_output", [] { return abcd + middle_match(30, 1) + stream_end; }, 33, lzop_result::corrupt},
	{"literals_past_output", [] { return abcd + middle_match(30, 1, 3) + bytes{'x', 'y', 'z'} + stream_end; }, 36, lzop_result::corrupt},
	{"output_short", [] { return abcd + middle_match(30, 1) + stream_end; }, 35, lzop_result::corrupt},
	{"no_end", [] { return abcd + middle_match(30, 4); }, 34, lzop_result::corrupt},
	{"data_after_end", [] { return abcd + middle_match(30, 4) + stream_end + bytes{0}; }, 34, lzop_result::corrupt},
	{"literals_past_input", [] { return bytes{40, 'a', 'b'}; }, 23, lzop_result::corrupt},
	{"length_of_zeros_past_output", [] { return abcd + bytes{0x20} + bytes(2000) + bytes{1, 0, 0} + stream_end; }, 3000, lzop_result::corrupt},
	{"length_ends_in_input", [] { return abcd + bytes{0x20} + bytes(5); }, 3000, lzop_result::corrupt},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(cases, lzo1x_stream, testing::ValuesIn(stream_cases),
			 [](const testing::TestParamInfo<stream_case> &row) { return std::string(row.param.name); });

} // namespace
