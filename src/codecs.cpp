// SPDX-License-Identifier: MIT
/*
 * The formats' decoders. Each is set up before the decoding child confines
 * itself, where it may allocate as its library likes, and decodes after it,
 * from the pool alone, into the slots that the parent writes out.
 */

// For a stream context in memory of the pool's, sized for a window, and
// each frame's header read before the confinement.
#define ZSTD_STATIC_LINKING_ONLY
#include "codecs.hpp"

#include <type_traits>

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include <lz4.h>
#include <zstd_errors.h>

#include "decode_status.hpp"
#include "lzo.hpp"

// As much as is decoded at a time between two words with the parent.
static const size_t slot_size = mib;
// A decoder's own state beside its dictionary or window, by the libraries'
// own figures: liblzma's decoder about 30 KiB (lzma_raw_decoder_memusage),
// zstd's context about 160 KiB (ZSTD_estimateDCtxSize).
static const size_t state_memory = mib;
// zlib's inflate with the 32 KiB window that gzip writes: its state and its
// window, under 48 KiB by zlib's own count (zconf.h), and room to spare.
static const size_t gzip_pool = mib / 4;
// libbz2's decoder for `bzip2 -9`, the kernel's build's command
// (scripts/Makefile.lib): 100 k blocks of 9, each entry four bytes, and its
// state, as bzlib's manual counts it.
static const size_t bzip2_pool = 5 * mib;
// The kernel's build writes lz4's legacy frame (`lz4 -l`, scripts/
// Makefile.lib), whose blocks decompress to at most 8 MiB each, as the
// kernel's own decoder reads them (lib/decompress_unlz4.c), and lz4's frame
// format's legacy magic.
static const size_t lz4_block_max = 8 * mib;
static const uint32_t lz4_legacy_magic = 0x184c2102;

// Reserves `size` bytes of the decoder's as `memory`: its pool, or where a
// block or the kernel is decoded whole.
static int reserve_for(decoder &d, pool &memory, uint64_t size)
{
	d.asked = size;
	// More than a 32-bit address space holds.
	if (size >= SIZE_MAX) {
		errno = ENOMEM;
		return no_room;
	}
	return reserve(memory, static_cast<size_t>(size)) ? decoded : no_room;
}

// Memory that a block or the kernel is decoded into whole: fewer faults,
// each cheaper, where its pages may be huge.
static int reserve_whole(decoder &d, uint64_t size)
{
	const int status = reserve_for(d, d.whole, size);
	if (status == decoded)
		madvise(d.whole.base, d.whole.size, MADV_HUGEPAGE);
	return status;
}

static void *lzma_pool_alloc(void *memory, size_t count, size_t size)
{
	return pool_alloc(*static_cast<pool *>(memory), count, size);
}
static void lzma_pool_free(void *, void *address)
{
	pool_free(address);
}
static void *zlib_pool_alloc(void *memory, unsigned count, unsigned size)
{
	return pool_alloc(*static_cast<pool *>(memory), count, size);
}
static void zlib_pool_free(void *, void *address)
{
	pool_free(address);
}
static void *bzip2_pool_alloc(void *memory, int count, int size)
{
	return count < 0 || size < 0 ? nullptr
				     : pool_alloc(*static_cast<pool *>(memory), static_cast<size_t>(count),
						  static_cast<size_t>(size));
}
static void bzip2_pool_free(void *, void *address)
{
	pool_free(address);
}

// A dictionary larger than the kernel serves it no better than one of the
// kernel's size: no match reaches back past the kernel's start, and liblzma
// checks each match against what it has decoded, not against the size it
// was given. The kernel's own decoder, whose dictionary is the kernel's
// buffer, bounds it so, and so does this one, at the trailer's size and the
// byte that says the kernel is larger.
static uint32_t capped(uint32_t dictionary, uint32_t trailer_size)
{
	return dictionary <= trailer_size ? dictionary : trailer_size + 1;
}

// Copies `size` bytes decoded whole into the slots, each handed over once
// full; false once the kernel is past the trailer's size.
static bool send(sink &out, const unsigned char *data, size_t size)
{
	for (size_t sent = 0; sent < size;) {
		unsigned char *const to = next_slot(out);
		const size_t part = size - sent < room_in(out) ? size - sent : room_in(out);
		memcpy(to, data + sent, part);
		sent += part;
		if (!fill(out, part))
			return false;
	}
	return true;
}

/*
 * zstd
 */

// The largest window that a zstd stream's frames ask for. Every frame's
// header is read before the confinement, where the context is sized: a
// frame that asked for more than it holds would fail. The look stops at the
// first frame that cannot be read, where decoding stops too.
static size_t zstd_window_of(const unsigned char *in, size_t size)
{
	size_t largest = 0;
	for (size_t at = 0; at < size;) {
		ZSTD_frameHeader header;
		if (ZSTD_getFrameHeader(&header, in + at, size - at) != 0)
			break;
		if (header.frameType == ZSTD_frame && header.windowSize > largest)
			largest = header.windowSize < SIZE_MAX ? static_cast<size_t>(header.windowSize) : SIZE_MAX;
		const size_t n = ZSTD_findFrameCompressedSize(in + at, size - at);
		if (ZSTD_isError(n))
			break;
		at += n;
	}
	return largest;
}

static size_t zstd_limit(uint32_t trailer_size)
{
	return trailer_size;
}

// A context in the pool, since a plain one allocates at its first frame.
// Where the frames ask for a window as large as the kernel, the kernel is
// decoded into memory of the trailer's size beside the pool, in place: the
// context then needs no window, only its input buffer of a block.
static int set_up_zstd(decoder &d)
{
	d.zstd_window = zstd_window_of(d.in, d.size);
	const bool whole = d.zstd_window >= d.trailer_size;
	const size_t context = ZSTD_estimateDStreamSize(whole ? ZSTD_BLOCKSIZE_MAX : d.zstd_window);
	if (const int status = reserve_for(d, d.memory, uint64_t{context} + pool_overhead))
		return status;
	if (whole)
		if (const int status = reserve_whole(d, uint64_t{d.trailer_size} + 1))
			return status;
	void *const space = pool_alloc(d.memory, 1, context);
	d.zstd = space ? ZSTD_initStaticDStream(space, context) : nullptr;
	if (!d.zstd)
		return no_memory;
	// The window's bound is the pool's, not the library's default of 2^27:
	// ZSTD_WINDOWLOG_MAX is libzstd's own limit of the format (2^31, or
	// 2^30 in a 32-bit build).
	return ZSTD_isError(ZSTD_DCtx_setParameter(d.zstd, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX)) ||
			       ZSTD_isError(ZSTD_DCtx_setParameter(d.zstd, ZSTD_d_stableOutBuffer, whole))
		       ? internal
		       : decoded;
}

// The whole kernel into memory of the trailer's size, where the frames'
// window is as large as the kernel, as the kernel's own decoder decodes it:
// as a stream whose output stays in place, fed a block at a time, so that
// each part goes out as soon as it is decoded.
static int decode_zstd_whole(decoder &d, sink &out)
{
	ZSTD_outBuffer kernel = {d.whole.base, d.whole.size, 0};
	ZSTD_inBuffer in = {d.in, 0, 0};
	for (size_t sent = 0;;) {
		const size_t before = kernel.pos;
		in.size = d.size - in.pos < ZSTD_BLOCKSIZE_MAX ? d.size : in.pos + ZSTD_BLOCKSIZE_MAX;
		const size_t ret = ZSTD_decompressStream(d.zstd, &kernel, &in);
		if (ZSTD_isError(ret))
			return ZSTD_getErrorCode(ret) == ZSTD_error_dstSize_tooSmall
				       ? past_trailer
				       : zstd_errors + static_cast<int>(ZSTD_getErrorCode(ret));
		if (!send(out, d.whole.base + sent, kernel.pos - sent))
			return past_trailer;
		sent = kernel.pos;
		if (in.pos == d.size && ret == 0)
			return decoded;
		// All the stream read, yet the frame goes on.
		if (in.pos == d.size && kernel.pos == before)
			return truncated;
	}
}

// Several frames and skippable frames, as the kernel's build may make them;
// anything else after them is refused.
static int decode_zstd(decoder &d, sink &out)
{
	if (d.whole.base)
		return decode_zstd_whole(d, out);
	ZSTD_inBuffer in = {d.in, d.size, 0};
	for (;;) {
		ZSTD_outBuffer slot = {next_slot(out), room_in(out), 0};
		const size_t room = slot.size;
		const size_t ret = ZSTD_decompressStream(d.zstd, &slot, &in);
		if (ZSTD_isError(ret))
			return zstd_errors + static_cast<int>(ZSTD_getErrorCode(ret));
		if (!fill(out, slot.pos))
			return past_trailer;
		if (in.pos == in.size && ret == 0)
			return decoded;
		// All the stream read and room left, yet the frame goes on.
		if (in.pos == in.size && slot.pos < room)
			return truncated;
	}
}

/*
 * xz and lzma, by liblzma
 */

static int lzma_status(lzma_ret ret)
{
	switch (ret) {
	case LZMA_MEM_ERROR:
	case LZMA_MEMLIMIT_ERROR:
		return no_memory;
	case LZMA_FORMAT_ERROR:
		return not_format;
	case LZMA_OPTIONS_ERROR:
	case LZMA_UNSUPPORTED_CHECK:
		return unsupported;
	case LZMA_DATA_ERROR:
		return corrupt;
	case LZMA_BUF_ERROR:
		return truncated;
	default:
		return internal;
	}
}

static size_t lzma_limit(uint32_t trailer_size)
{
	return state_memory + trailer_size + 1;
}

// The decoder's state, and a dictionary of at most the kernel's size.
static int set_up_lzma(decoder &d)
{
	const uint64_t dictionary = d.kind == codec::xz ? uint64_t{d.trailer_size} + 1
				    : d.size >= 5	? capped(le32(d.in + 1), d.trailer_size)
							: 0;
	if (const int status = reserve_for(d, d.memory, state_memory + dictionary))
		return status;
	d.lzma_hooks = {lzma_pool_alloc, lzma_pool_free, &d.memory};
	d.lzma = LZMA_STREAM_INIT;
	d.lzma.allocator = &d.lzma_hooks;
	return decoded;
}

// liblzma's decoder, set up by the caller, to the end of its stream.
static int run_lzma(decoder &d, sink &out)
{
	for (;;) {
		d.lzma.next_out = next_slot(out);
		const size_t room = room_in(out);
		d.lzma.avail_out = room;
		const lzma_ret ret = lzma_code(&d.lzma, LZMA_FINISH);
		if (!fill(out, room - d.lzma.avail_out))
			return past_trailer;
		if (ret == LZMA_STREAM_END)
			return decoded;
		if (ret != LZMA_OK)
			return lzma_status(ret);
	}
}

// .lzma: a 13-byte header of the LZMA properties, the dictionary's size and
// the kernel's size (all ones where an end marker ends the stream), then
// the raw stream, which liblzma decodes with the dictionary capped.
static int decode_lzma(decoder &d, sink &out)
{
	if (d.size < 13)
		return truncated;
	lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
	if (lzma_properties_decode(&filters[0], &d.lzma_hooks, d.in, 5) != LZMA_OK)
		return not_format;
	auto *const options = static_cast<lzma_options_lzma *>(filters[0].options);
	const uint64_t size = le32(d.in + 5) | uint64_t{le32(d.in + 9)} << 32;
	// As xz reads .lzma: a size that is known is below 256 GiB, and an end
	// marker may follow it.
	if (size != UINT64_MAX && size >= uint64_t{1} << 38) {
		pool_free(options);
		return not_format;
	}
	options->dict_size = capped(options->dict_size, out.trailer_size);
	options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
	options->ext_size_low = static_cast<uint32_t>(size);
	options->ext_size_high = static_cast<uint32_t>(size >> 32);
	const lzma_ret ret = lzma_raw_decoder(&d.lzma, filters);
	pool_free(options);
	if (ret != LZMA_OK)
		return lzma_status(ret);
	d.lzma.next_in = d.in + 13;
	d.lzma.avail_in = d.size - 13;
	const int status = run_lzma(d, out);
	// lzma's format has no end of its own to pad to: xz takes what follows
	// for corrupt data.
	return status == decoded && d.lzma.avail_in != 0 ? corrupt : status;
}

// One .xz stream's blocks, from `at`, each decoded by a block decoder of its
// own with its dictionary capped, and recorded for the index that follows
// them; `at` moves past the last block.
static int decode_xz_blocks(decoder &d, sink &out, const lzma_stream_flags &flags, const unsigned char *&at,
			    const unsigned char *end)
{
	// A byte of 0 begins the index.
	while (at < end && *at != 0) {
		lzma_filter filters[LZMA_FILTERS_MAX + 1];
		lzma_block block = {};
		block.version = 1;
		block.check = flags.check;
		block.filters = filters;
		block.header_size = lzma_block_header_size_decode(*at);
		if (static_cast<size_t>(end - at) < block.header_size)
			return truncated;
		// The last block's decoder, with its dictionary, goes first: the
		// pool holds one dictionary of the kernel's size.
		lzma_end(&d.lzma);
		lzma_ret ret = lzma_block_header_decode(&block, &d.lzma_hooks, at);
		if (ret != LZMA_OK)
			return lzma_status(ret);
		for (lzma_filter *filter = filters; filter->id != LZMA_VLI_UNKNOWN; filter++)
			if (filter->id == LZMA_FILTER_LZMA2) {
				auto *const options = static_cast<lzma_options_lzma *>(filter->options);
				options->dict_size = capped(options->dict_size, out.trailer_size);
			}
		ret = lzma_block_decoder(&d.lzma, &block);
		lzma_filters_free(filters, &d.lzma_hooks);
		if (ret != LZMA_OK)
			return lzma_status(ret);
		d.lzma.next_in = at + block.header_size;
		d.lzma.avail_in = static_cast<size_t>(end - at) - block.header_size;
		const int status = run_lzma(d, out);
		if (status != decoded)
			return status;
		at = d.lzma.next_in;
		if (lzma_index_hash_append(d.xz_index, lzma_block_unpadded_size(&block), block.uncompressed_size) !=
		    LZMA_OK)
			return corrupt;
	}
	return at == end ? truncated : decoded;
}
// .xz, as xz reads it: streams, each its header, its blocks, its index and
// its footer, with padding of zeros in fours between them and after them.
// liblzma's stream decoder would size each block's dictionary as the block
// asks, so its parts are used one by one.
static int decode_xz(decoder &d, sink &out)
{
	const unsigned char *at = d.in;
	const unsigned char *const end = d.in + d.size;
	for (bool first = true;; first = false) {
		if (static_cast<size_t>(end - at) < LZMA_STREAM_HEADER_SIZE)
			return truncated;
		lzma_stream_flags flags;
		lzma_ret ret = lzma_stream_header_decode(&flags, at);
		// After the first stream, what is no stream is corrupt data.
		if (ret == LZMA_FORMAT_ERROR && !first)
			return corrupt;
		if (ret != LZMA_OK)
			return lzma_status(ret);
		// A check that cannot be verified is refused, not ignored.
		if (!lzma_check_is_supported(flags.check))
			return unsupported;
		at += LZMA_STREAM_HEADER_SIZE;
		d.xz_index = lzma_index_hash_init(d.xz_index, &d.lzma_hooks);
		if (!d.xz_index)
			return no_memory;
		const int status = decode_xz_blocks(d, out, flags, at, end);
		if (status != decoded)
			return status;
		size_t index_size = 0;
		ret = lzma_index_hash_decode(d.xz_index, at, &index_size, static_cast<size_t>(end - at));
		if (ret != LZMA_STREAM_END)
			return ret == LZMA_OK ? truncated : lzma_status(ret);
		at += index_size;
		if (static_cast<size_t>(end - at) < LZMA_STREAM_HEADER_SIZE)
			return truncated;
		lzma_stream_flags footer;
		ret = lzma_stream_footer_decode(&footer, at);
		if (ret != LZMA_OK)
			return ret == LZMA_FORMAT_ERROR ? corrupt : lzma_status(ret);
		if (lzma_stream_flags_compare(&flags, &footer) != LZMA_OK ||
		    footer.backward_size != lzma_index_hash_size(d.xz_index))
			return corrupt;
		at += LZMA_STREAM_HEADER_SIZE;
		const unsigned char *const padding = at;
		while (at < end && *at == 0)
			at++;
		if ((at - padding) % 4 != 0)
			return corrupt;
		if (at == end)
			return decoded;
	}
}

/*
 * gzip and bzip2, by zlib and libbz2
 */

static size_t gzip_limit(uint32_t)
{
	return gzip_pool;
}

static int set_up_gzip(decoder &d)
{
	if (const int status = reserve_for(d, d.memory, gzip_pool))
		return status;
	d.zlib = {};
	d.zlib.zalloc = zlib_pool_alloc;
	d.zlib.zfree = zlib_pool_free;
	d.zlib.opaque = &d.memory;
	// 16: the gzip wrapper alone; MAX_WBITS: the 32 KiB window that
	// deflate, and so `gzip -9` of the kernel's build, writes.
	return inflateInit2(&d.zlib, 16 + MAX_WBITS) == Z_OK ? decoded : no_memory;
}

static size_t bzip2_limit(uint32_t)
{
	return bzip2_pool;
}

static int set_up_bzip2(decoder &d)
{
	if (const int status = reserve_for(d, d.memory, bzip2_pool))
		return status;
	d.bzip2 = {};
	d.bzip2.bzalloc = bzip2_pool_alloc;
	d.bzip2.bzfree = bzip2_pool_free;
	d.bzip2.opaque = &d.memory;
	return BZ2_bzDecompressInit(&d.bzip2, 0, 0) == BZ_OK ? decoded : no_memory;
}

// One call of zlib's or libbz2's decoder, whose streams name their fields
// alike, from `at` into the next slot, which is then handed over; `at`
// moves past what it took. False once the kernel is past the trailer's size.
template <typename stream_type, typename call_type>
static bool step(stream_type &stream, const unsigned char *&at, const unsigned char *end, sink &out,
		 call_type decode_call, int &ret)
{
	using in_byte = std::remove_pointer_t<decltype(stream.next_in)>;
	using out_byte = std::remove_pointer_t<decltype(stream.next_out)>;
	// Both count in unsigned int: a payload of 4 GiB is fed in parts.
	const unsigned part = static_cast<size_t>(end - at) < UINT32_MAX ? static_cast<unsigned>(end - at) : UINT32_MAX;
	stream.next_in = reinterpret_cast<in_byte *>(const_cast<unsigned char *>(at));
	stream.avail_in = part;
	stream.next_out = reinterpret_cast<out_byte *>(next_slot(out));
	const size_t room = room_in(out);
	stream.avail_out = static_cast<unsigned>(room);
	ret = decode_call(&stream);
	at += part - stream.avail_in;
	return fill(out, room - stream.avail_out);
}

static int decode_gzip(decoder &d, sink &out)
{
	const unsigned char *at = d.in;
	const unsigned char *const end = d.in + d.size;
	const auto inflate_some = [](z_stream *zlib) { return inflate(zlib, Z_NO_FLUSH); };
	for (;;) {
		int ret;
		if (!step(d.zlib, at, end, out, inflate_some, ret))
			return past_trailer;
		if (ret == Z_STREAM_END) {
			// As gzip: another member, or zeros, which it ignores.
			if (at == end)
				return decoded;
			if (end - at >= 2 && at[0] == 0x1f && at[1] == 0x8b) {
				inflateReset(&d.zlib);
				continue;
			}
			while (at < end && *at == 0)
				at++;
			return at == end ? decoded : trailing;
		}
		if (ret == Z_BUF_ERROR || (ret == Z_OK && at == end && d.zlib.avail_out != 0))
			return truncated;
		if (ret != Z_OK)
			return ret == Z_DATA_ERROR || ret == Z_NEED_DICT ? corrupt
			       : ret == Z_MEM_ERROR			 ? no_memory
									 : internal;
	}
}

static int decode_bzip2(decoder &d, sink &out)
{
	const unsigned char *at = d.in;
	const unsigned char *const end = d.in + d.size;
	bool first = true;
	for (;;) {
		int ret;
		if (!step(d.bzip2, at, end, out, BZ2_bzDecompress, ret))
			return past_trailer;
		if (ret == BZ_STREAM_END) {
			if (at == end)
				return decoded;
			// Another stream follows, as bzip2 reads them.
			BZ2_bzDecompressEnd(&d.bzip2);
			if (BZ2_bzDecompressInit(&d.bzip2, 0, 0) != BZ_OK)
				return no_memory;
			first = false;
			continue;
		}
		// After the first stream, what is no stream at all is ignored, as
		// bzip2 ignores trailing garbage.
		if (ret == BZ_DATA_ERROR_MAGIC)
			return first ? not_format : decoded;
		if (ret == BZ_OK && at == end && d.bzip2.avail_out != 0)
			return truncated;
		if (ret != BZ_OK)
			return ret == BZ_DATA_ERROR ? corrupt : ret == BZ_MEM_ERROR ? no_memory : internal;
	}
}

/*
 * lz4 and lzo, whose blocks are decoded whole
 */

static size_t no_limit(uint32_t)
{
	return 0;
}

static int no_set_up(decoder &)
{
	return decoded;
}

// A block's memory of its own, private, on huge pages where the machine
// gives them: lz4 decodes into it and reads its matches back from it faster
// than from the slots' shared pages, which also cost more to fault in, and
// the parent writes one slot out while the next is filled.
static int set_up_lz4(decoder &d)
{
	return reserve_whole(d, lz4_block_max);
}

static int decode_lz4(decoder &d, sink &out)
{
	const unsigned char *at = d.in;
	const unsigned char *const end = d.in + d.size;
	while (at < end) {
		if (end - at < 4)
			return truncated;
		const uint32_t size = le32(at);
		at += 4;
		// The magic again begins another legacy frame; a skippable frame
		// is skipped, as lz4 does.
		if (size == lz4_legacy_magic)
			continue;
		if ((size & 0xfffffff0) == 0x184d2a50) {
			if (end - at < 4 || le32(at) > static_cast<size_t>(end - at) - 4)
				return truncated;
			at += 4 + le32(at);
			continue;
		}
		// A block of 8 MiB that did not compress is stored in as much
		// as lz4 itself may make of it; a larger size is no block.
		if (size > LZ4_COMPRESSBOUND(lz4_block_max))
			return trailing;
		if (size > static_cast<size_t>(end - at))
			return truncated;
		// Each block decoded whole and checked, as lz4 -d decodes it, so
		// that one cut short is refused; only what the trailer's size
		// leaves room for goes out.
		const int n =
			LZ4_decompress_safe(reinterpret_cast<const char *>(at), reinterpret_cast<char *>(d.whole.base),
					    static_cast<int>(size), static_cast<int>(d.whole.size));
		if (n < 0)
			return corrupt;
		if (!send(out, d.whole.base, static_cast<size_t>(n)))
			return past_trailer;
		at += size;
	}
	return decoded;
}

static int decode_lzo(decoder &d, sink &out)
{
	lzop_reader reader = {d.in, d.in + d.size};
	for (;;) {
		// Each block decoded whole and checked, as lz4's are, into what is
		// left of the slot, or into the next where it does not fit; only
		// what the trailer's size leaves room for is counted.
		size_t size = 0;
		lzop_result result = lzop_next(reader, next_slot(out), out.slot_size - out.filled, size);
		if (result == lzop_result::too_large && out.filled > 0) {
			hand_over(out);
			result = lzop_next(reader, next_slot(out), out.slot_size, size);
		}
		switch (result) {
		case lzop_result::block: {
			const size_t room = room_in(out);
			if (!fill(out, size < room ? size : room))
				return past_trailer;
			continue;
		}
		case lzop_result::end:
			return decoded;
		case lzop_result::truncated:
			return truncated;
		case lzop_result::not_lzop:
			return not_format;
		case lzop_result::bad_header:
			return bad_header;
		case lzop_result::unsupported:
		// A block larger than a slot, lzop's largest, lzop -d refuses too.
		case lzop_result::too_large:
			return unsupported;
		case lzop_result::corrupt:
			return corrupt;
		case lzop_result::bad_checksum:
			return bad_checksum;
		case lzop_result::trailing:
			return trailing;
		}
		return internal;
	}
}

const codec_entry &codec_entry_for(codec kind)
{
	static const codec_entry zstd = {{2, slot_size}, zstd_limit, set_up_zstd, decode_zstd};
	static const codec_entry xz = {{2, slot_size}, lzma_limit, set_up_lzma, decode_xz};
	static const codec_entry lzma = {{2, slot_size}, lzma_limit, set_up_lzma, decode_lzma};
	static const codec_entry gzip = {{2, slot_size}, gzip_limit, set_up_gzip, decode_gzip};
	static const codec_entry bzip2 = {{2, slot_size}, bzip2_limit, set_up_bzip2, decode_bzip2};
	// Smaller slots, fewer shared pages: 512 KiB took the least time of
	// 256 KiB to 2 MiB for a kernel to a file.
	static const codec_entry lz4 = {{2, slot_size / 2}, no_limit, set_up_lz4, decode_lz4};
	static const codec_entry lzo = {{2, lzop_block_max}, no_limit, no_set_up, decode_lzo};
	switch (kind) {
	case codec::zstd:
		return zstd;
	case codec::xz:
		return xz;
	case codec::lzma:
		return lzma;
	case codec::gzip:
		return gzip;
	case codec::bzip2:
		return bzip2;
	case codec::lz4:
		return lz4;
	case codec::lzo:
		break;
	}
	return lzo;
}
