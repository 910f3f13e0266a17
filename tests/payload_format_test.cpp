// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "payload_format.hpp"

namespace {

struct format_case {
	const char *name;
	std::string_view payload; // the whole payload: nothing past it may be read
	const char *format;	  // null: no format
	codec kind = codec::zstd;
	bool has_trailer = true;
};

void PrintTo(const format_case &c, std::ostream *os)
{
	*os << c.name;
}

class detect_format_test : public testing::TestWithParam<format_case> {};

TEST_P(detect_format_test, tells_the_format)
{
	const format_case &c = GetParam();
	// Exactly the payload's bytes, so that a read past them is an error
	// that the sanitizers report.
	const std::vector<unsigned char> payload(c.payload.begin(), c.payload.end());
	const payload_format *const got = detect_format(payload.data(), payload.size());
	if (!c.format) {
		EXPECT_EQ(got, nullptr) << "taken for " << got->name;
		return;
	}
	ASSERT_NE(got, nullptr);
	EXPECT_STREQ(got->name, c.format);
	EXPECT_EQ(got->kind, c.kind);
	EXPECT_EQ(got->has_trailer, c.has_trailer);
}

using namespace std::string_view_literals;

// One row a line, as a table reads.
// clang-format off
const format_case format_cases[] = {
	{"zstd", "\x28\xb5\x2f\xfd\x00\x01\x02\x03"sv, "zstd", codec::zstd},
	{"lz4", "\x02\x21\x4c\x18\x00\x01\x02\x03"sv, "lz4", codec::lz4},
	{"xz", "\xfd\x37\x7a\x58\x5a\x00\x00\x01\x02\x03"sv, "xz", codec::xz},
	{"lzma", "\x5d\x00\x00\x00\x02\x00\x00"sv, "lzma", codec::lzma},
	{"bzip2", "BZh9\x31\x41\x59"sv, "bzip2", codec::bzip2},
	{"lzo", "\x89LZO\x00\x0d\x0a\x1a"sv, "lzo", codec::lzo},
	{"gzip", "\x1f\x8b\x08\x00\x00\x00\x00\x00"sv, "gzip", codec::gzip, false},
	// The magic bytes and the 4-byte size at the least.
	{"gzip_of_six_bytes", "\x1f\x8b\x00\x00\x00\x00"sv, "gzip", codec::gzip, false},
	{"gzip_of_five_bytes", "\x1f\x8b\x00\x00\x00"sv, nullptr},
	{"xz_of_ten_bytes", "\xfd\x37\x7a\x58\x5a\x00\x00\x00\x00\x00"sv, "xz", codec::xz},
	{"xz_of_nine_bytes", "\xfd\x37\x7a\x58\x5a\x00\x00\x00\x00"sv, nullptr},
	{"lzma_of_six_bytes", "\x5d\x00\x00\x00\x00\x00"sv, nullptr},
	{"zstd_magic_alone", "\x28\xb5\x2f\xfd"sv, nullptr},
	{"empty", ""sv, nullptr},
	{"one_byte", "\x1f"sv, nullptr},
	// One bit off in the last byte of each magic.
	{"near_zstd", "\x28\xb5\x2f\xfc\x00\x01\x02\x03"sv, nullptr},
	{"near_lz4", "\x02\x21\x4c\x19\x00\x01\x02\x03"sv, nullptr},
	{"near_xz", "\xfd\x37\x7a\x58\x5a\x01\x00\x01\x02\x03"sv, nullptr},
	{"near_lzma", "\x5d\x00\x01\x00\x02\xff\xff"sv, nullptr},
	{"near_bzip2", "BZi9\x31\x41\x59"sv, nullptr},
	{"near_lzo", "\x89LZN\x00\x0d\x0a\x1a"sv, nullptr},
	{"near_gzip", "\x1f\x8a\x08\x00\x00\x00\x00\x00"sv, nullptr},
	{"elf_file", "\x7f" "ELF\x02\x01\x01\x00"sv, nullptr},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(payloads, detect_format_test, testing::ValuesIn(format_cases),
			 [](const auto &row) { return std::string(row.param.name); });

TEST(uncompressed_size, is_the_last_4_bytes_little_endian)
{
	const std::vector<unsigned char> payload = {0x28, 0xb5, 0x2f, 0xfd, 0xaa, 0x78, 0x56, 0x34, 0x12};
	EXPECT_EQ(uncompressed_size(payload.data(), payload.size()), 0x12345678u);
	EXPECT_EQ(uncompressed_size(payload.data(), payload.size() - 1), 0x345678aau);
}

} // namespace
