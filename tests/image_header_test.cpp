// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "image_header.hpp"

namespace {

// Tests in two stages how a payload is found: locate_payload() turning header bytes into a
// position, then payload_in_image() judging whether a position fits the image. Each header row is
// laid out as bytes by make_image(), read back through a view and compared field by field. The
// range rows bypass the header and hand over a position directly, so a fault in one stage does not
// hide in the other. Rows share no state and can run in any order.
struct header_case {
	const char *name;
	std::size_t image_size;
	// Bytes at 0x1f1, 0x248..0x24b and 0x24c..0x24f, as they lie in the file.
	std::uint8_t setup_sects;
	std::uint8_t payload_offset[4];
	std::uint8_t payload_length[4];
	// The offset counts from the file's start: (setup_sects + 1) * 512 + payload_offset, modulo
	// 2^32. With setup_sects 1 and payload_offset 0x30 that is 0x400 + 0x30 = 0x430.
	payload_location expected;
};

std::vector<unsigned char> make_image(const header_case &c)
{
	std::vector<unsigned char> image(c.image_size, 0xee);
	auto put = [&](std::size_t at, std::uint8_t byte) {
		// Drops the header bytes that a short image has no room for. At 590 (0x24e) bytes, the
		// length keeps 0x11 and 0x22 and loses 0x33 and 0x44, so 0x2211 is expected.
		if (at < image.size())
			image[at] = byte;
	};
	put(0x1f1, c.setup_sects);
	for (std::size_t i = 0; i < 4; i++) {
		put(0x248 + i, c.payload_offset[i]);
		put(0x24c + i, c.payload_length[i]);
	}
	return image;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// header_case.
void PrintTo(const header_case &c, std::ostream *os)
{
	*os << c.name;
}

class locate_payload_test : public testing::TestWithParam<header_case> {};

TEST_P(locate_payload_test, reads_the_header)
{
	const header_case &c = GetParam();
	// Named, not a temporary, since the view below only points into it.
	const std::vector<unsigned char> image = make_image(c);
	const payload_location got = locate_payload({image.data(), image.size()});
	EXPECT_EQ(got.setup_sects, c.expected.setup_sects);
	EXPECT_EQ(got.compressed_payload_offset, c.expected.compressed_payload_offset);
	EXPECT_EQ(got.compressed_payload_length, c.expected.compressed_payload_length);
}

// Short images are filled with 0xee up to their end; header bytes past the end must read as zero.
// One row a line, as a table reads.
// clang-format off
const header_case header_cases[] = {
	{"setup_sects_0_is_not_read_as_4", 0x1000, 0, {0x00, 0x00, 0x00, 0x00}, {0x10, 0, 0, 0}, {0, 0x200, 0x10}},
	{"setup_sects_1", 0x1000, 1, {0x30, 0x00, 0x00, 0x00}, {0x10, 0, 0, 0}, {1, 0x430, 0x10}},
	{"setup_sects_0x80_is_unsigned", 0x1000, 0x80, {0, 0, 0, 0}, {1, 0, 0, 0}, {0x80, 0x10200, 1}},
	{"setup_sects_255", 0x1000, 0xff, {0x05, 0x00, 0x00, 0x00}, {1, 0, 0, 0}, {0xff, 0x20005, 1}},
	{"little_endian_fields", 0x1000, 0x1b, {0x78, 0x56, 0x34, 0x12}, {0xef, 0xcd, 0xab, 0x89},
	 {0x1b, 0x12345678 + 0x3800, 0x89abcdef}},
	{"offset_sum_wraps_modulo_2_32", 0x1000, 0xff, {0x00, 0xff, 0xff, 0xff}, {4, 0, 0, 0}, {0xff, 0x1ff00, 4}},
	{"length_0", 0x1000, 4, {0x00, 0x10, 0x00, 0x00}, {0, 0, 0, 0}, {4, 0x1a00, 0}},
	{"length_ffffffff", 0x1000, 4, {0, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff}, {4, 0xa00, 0xffffffff}},
	{"exactly_592_bytes", 592, 2, {0x01, 0x02, 0x03, 0x04}, {0x05, 0x06, 0x07, 0x08}, {2, 0x04030201 + 0x600, 0x08070605}},
	{"one_byte", 1, 9, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0x200, 0}},
	{"ends_inside_the_length", 590, 3, {0x10, 0, 0, 0}, {0x11, 0x22, 0x33, 0x44}, {3, 0x810, 0x2211}},
	{"ends_before_the_offset", 0x240, 3, {0x10, 0, 0, 0}, {0x11, 0, 0, 0}, {3, 0x800, 0}},
	{"ends_right_after_setup_sects", 0x1f2, 5, {0x10, 0, 0, 0}, {0x11, 0, 0, 0}, {5, 0xc00, 0}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(images, locate_payload_test, testing::ValuesIn(header_cases),
			 [](const auto &row) { return std::string(row.param.name); });

TEST(locate_payload_test, empty_image_reads_nothing)
{
	// With no bytes to read, setup_sects counts as 0, which still gives (0 + 1) * 512 = 0x200.
	const payload_location got = locate_payload({nullptr, 0});
	EXPECT_EQ(got.setup_sects, 0);
	EXPECT_EQ(got.compressed_payload_offset, 0x200u);
	EXPECT_EQ(got.compressed_payload_length, 0u);
}

struct range_case {
	const char *name;
	std::size_t image_size;
	std::uint32_t offset;
	std::uint32_t length;
	// An empty range counts as inside wherever it starts, so callers must check for length 0
	// themselves.
	bool inside;
};

void PrintTo(const range_case &c, std::ostream *os)
{
	*os << c.name;
}

class payload_in_image_test : public testing::TestWithParam<range_case> {};

TEST_P(payload_in_image_test, decides)
{
	const range_case &c = GetParam();
	// The null data shows that the decision rests on the sizes alone, and lets the 4 GiB row run
	// without allocating its image.
	const image_view image = {nullptr, c.image_size};
	EXPECT_EQ(payload_in_image(image, {0, c.offset, c.length}), c.inside);
}

// One row a line, as a table reads.
// clang-format off
const range_case range_cases[] = {
	{"inside", 0x1000, 0x400, 0x100, true},
	{"ends_at_the_end", 0x1000, 0xf00, 0x100, true},
	{"one_byte_past_the_end", 0x1000, 0xf00, 0x101, false},
	{"starts_at_the_end", 0x1000, 0x1000, 1, false},
	{"empty_past_the_end", 1, 0x200, 0, true},
	{"sum_would_wrap_in_32_bits", 0x1000, 0xffffff00, 0x200, false},
	{"length_ffffffff", 0x1000, 0x200, 0xffffffff, false},
	{"whole_4_gib_range", std::size_t{0xffffffff}, 0, 0xffffffff, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(ranges, payload_in_image_test, testing::ValuesIn(range_cases),
			 [](const auto &row) { return std::string(row.param.name); });

} // namespace
