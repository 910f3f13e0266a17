// SPDX-License-Identifier: MIT
// Memory reserved before the decoding child confines itself, which its
// decoder is served from after: a confined process can map no more.
#ifndef VANTREL_POOL_HPP
#define VANTREL_POOL_HPP

#include <cstddef>

struct pool {
	unsigned char *base;
	std::size_t size;
	std::size_t top; // the end of the blocks handed out so far
};

// What a block takes of the pool besides what it serves, at most.
constexpr std::size_t pool_overhead = 32;

// Maps `size` bytes for `memory`, reserved but taken only where written;
// false, with errno, where the machine refuses them.
bool reserve(pool &memory, std::size_t size);

// `count` items of `size` bytes from `memory`, aligned as malloc aligns;
// null where they do not fit, or their size overflows.
void *pool_alloc(pool &memory, std::size_t count, std::size_t size);

// Gives back what pool_alloc gave; null is nothing.
void pool_free(void *address);

#endif
