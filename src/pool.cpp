// SPDX-License-Identifier: MIT
/*
 * The pool: blocks that tile it from its start, each a header and what it
 * serves, handed out first fit. A block freed is joined to the free blocks
 * after it when it is next looked at, so that liblzma's dictionary, freed
 * and asked for again at another size between blocks, finds its room again.
 */

#include "pool.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace {

// Aligned as malloc aligns, on 32-bit machines too.
struct alignas(16) pool_block {
	std::size_t size; // the header's too
	std::size_t used;
};
static_assert(2 * sizeof(pool_block) <= pool_overhead);

pool_block *block_at(const pool &memory, std::size_t at)
{
	return reinterpret_cast<pool_block *>(memory.base + at);
}

} // namespace

bool reserve(pool &memory, std::size_t size)
{
	void *const base =
		mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (base == MAP_FAILED)
		return false;
	memory = {static_cast<unsigned char *>(base), size, 0};
	return true;
}

void *pool_alloc(pool &memory, std::size_t count, std::size_t size)
{
	const std::size_t header = sizeof(pool_block);
	if (size != 0 && count > (SIZE_MAX - 2 * header) / size)
		return nullptr;
	const std::size_t need = (count * size + header + 15) / 16 * 16;
	for (std::size_t at = 0; at < memory.top;) {
		pool_block *const block = block_at(memory, at);
		if (!block->used) {
			for (std::size_t next = at + block->size; next < memory.top && !block_at(memory, next)->used;
			     next = at + block->size)
				block->size += block_at(memory, next)->size;
			if (at + block->size == memory.top) {
				memory.top = at;
				break;
			}
			if (block->size >= need) {
				if (block->size - need >= 2 * header) {
					*block_at(memory, at + need) = {block->size - need, 0};
					block->size = need;
				}
				block->used = 1;
				return block + 1;
			}
		}
		at += block->size;
	}
	if (need > memory.size - memory.top)
		return nullptr;
	pool_block *const block = block_at(memory, memory.top);
	*block = {need, 1};
	memory.top += need;
	return block + 1;
}

void pool_free(void *address)
{
	if (address)
		(static_cast<pool_block *>(address) - 1)->used = 0;
}
