// SPDX-License-Identifier: MIT
// The formats' decoders, one entry each: the ring each decodes into, the
// memory it may use, its setup before the confinement and its decoding
// after it, from memory it reserved.
#ifndef VANTREL_CODECS_HPP
#define VANTREL_CODECS_HPP

#include <cstddef>
#include <cstdint>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "handover.hpp"
#include "payload_format.hpp"
#include "pool.hpp"

constexpr std::size_t mib = 1 << 20;

// A decoder, with its library's state and its memory.
struct decoder {
	codec kind;
	const unsigned char *in;
	std::size_t size;
	std::uint32_t trailer_size;
	pool memory;	     // what the library is served from
	std::uint64_t asked; // the last reservation, for its report
	ZSTD_DCtx *zstd;
	std::size_t zstd_window; // the largest that the frames ask for
	pool whole;		 // where a block (lz4) or the kernel (zstd) is decoded whole
	lzma_stream lzma;
	lzma_index_hash *xz_index;
	lzma_allocator lzma_hooks;
	z_stream zlib;
	bz_stream bzip2;
};

// The slots that a format decodes into.
struct memory_plan {
	unsigned slots;
	std::size_t slot_size;
};

struct codec_entry {
	memory_plan ring;
	// What a report names as the most its decoder may use.
	std::size_t (*memory_limit)(std::uint32_t trailer_size);
	// Before the confinement: reserves the decoder's memory (no_room,
	// with `asked` and errno, where the machine refuses it) and sets the
	// library up; a decode_status.
	int (*set_up)(decoder &d);
	// After it: decodes the stream into `out`; a decode_status.
	int (*decode)(decoder &d, sink &out);
};

const codec_entry &codec_entry_for(codec kind);

#endif
