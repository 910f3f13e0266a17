// SPDX-License-Identifier: MIT
// The decoder's pool: what it hands out, where, and what it refuses.
#include "pool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t pool_size = 4096;

class pool_test : public testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(reserve(memory, pool_size)) << "mmap: " << errno;
	}
	unsigned char *at(std::size_t offset) const
	{
		return memory.base + offset;
	}
	pool memory{};
};

TEST_F(pool_test, blocks_are_aligned_as_malloc_aligns_and_do_not_overlap)
{
	const std::size_t sizes[] = {1, 7, 16, 33, 100};
	unsigned char *got[5];
	for (std::size_t i = 0; i < 5; i++) {
		got[i] = static_cast<unsigned char *>(pool_alloc(memory, 1, sizes[i]));
		ASSERT_NE(got[i], nullptr);
		EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got[i]) % 16, 0u);
		if (i > 0) {
			EXPECT_GE(got[i], got[i - 1] + sizes[i - 1]) << "block " << i << " overlaps the one before";
		}
	}
	// Each block serves all it was asked for: filling them all leaves the
	// headers whole, and a block freed is found again.
	for (std::size_t i = 0; i < 5; i++)
		std::fill_n(got[i], sizes[i], 0xff);
	pool_free(got[1]);
	EXPECT_EQ(pool_alloc(memory, 1, 7), got[1]);
}

TEST_F(pool_test, freed_block_is_reused_first_fit)
{
	void *const a = pool_alloc(memory, 1, 256);
	void *const b = pool_alloc(memory, 1, 256);
	void *const c = pool_alloc(memory, 1, 256);
	ASSERT_NE(c, nullptr);
	pool_free(a);
	// Smaller than the hole: served from it, and the rest stays free.
	EXPECT_EQ(pool_alloc(memory, 1, 64), a);
	EXPECT_GT(static_cast<unsigned char *>(pool_alloc(memory, 1, 64)), static_cast<unsigned char *>(a));
	EXPECT_LT(static_cast<unsigned char *>(pool_alloc(memory, 1, 64)), static_cast<unsigned char *>(b));
	(void)b;
}

TEST_F(pool_test, freed_neighbours_are_joined)
{
	void *const a = pool_alloc(memory, 1, 512);
	void *const b = pool_alloc(memory, 1, 512);
	void *const c = pool_alloc(memory, 1, 512);
	ASSERT_NE(pool_alloc(memory, 1, 512), nullptr);
	pool_free(a);
	pool_free(b);
	// Neither hole holds 1 KiB alone; the two joined do, where a stood.
	EXPECT_EQ(pool_alloc(memory, 1, 1024), a);
	(void)c;
}

TEST_F(pool_test, free_blocks_at_the_top_go_back_to_the_pool)
{
	void *const a = pool_alloc(memory, 1, 1024);
	void *const b = pool_alloc(memory, 1, 1024);
	ASSERT_NE(b, nullptr);
	pool_free(b);
	pool_free(a);
	// All of it free again: a block of nearly the whole pool fits.
	EXPECT_EQ(pool_alloc(memory, 1, pool_size - pool_overhead), a);
}

struct refusal {
	const char *name;
	std::size_t count, size;
};

class pool_refuses : public pool_test, public testing::WithParamInterface<refusal> {};

TEST_P(pool_refuses, what_does_not_fit)
{
	ASSERT_NE(pool_alloc(memory, 1, 64), nullptr);
	EXPECT_EQ(pool_alloc(memory, GetParam().count, GetParam().size), nullptr);
	// The refusal took nothing: the rest is still there.
	EXPECT_NE(pool_alloc(memory, 1, pool_size - 64 - 2 * pool_overhead), nullptr);
}

const refusal refusals[] = {
	{"larger_than_the_pool", 1, pool_size},
	{"larger_than_what_is_left", 1, pool_size - 64},
	{"count_times_size_wraps", SIZE_MAX / 2 + 2, 2},
	{"size_with_its_header_wraps", 1, SIZE_MAX - 8},
};

INSTANTIATE_TEST_SUITE_P(sizes, pool_refuses, testing::ValuesIn(refusals),
			 [](const auto &row) { return std::string(row.param.name); });

} // namespace
