// SPDX-License-Identifier: MIT
/*
 * The decoding child. It holds nothing but the image's mapping, which it
 * reads the stream from, the slots it decodes the kernel into, which it
 * shares with the parent, and a socket on which it hands each slot over. It
 * reserves all the memory its decoder will use, then confines itself to
 * read, write and exit: a flaw in a decoder that a crafted image reaches
 * can then do no more than hand over wrong bytes, which the parent bounds
 * and judges.
 */

#include "decode.hpp"

#include <type_traits>

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <err.h>

#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
// For a stream context in memory of the pool's, sized for a window, and
// each frame's header read before the confinement.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "confine.hpp"
#include "image_file.hpp"
#include "lzo.hpp"

extern char **environ;

static const size_t mib = 1 << 20;
// As much as is decoded at a time between two words with the parent.
static const size_t chunk_size = mib;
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

// The ring of slots that a format's decoder decodes into. lz4's blocks
// fill a slot each, one at a time; the others decode into one slot while
// the parent writes the other out.
struct memory_plan {
	unsigned slots;
	size_t slot_size;
};

static memory_plan plan_for(codec kind)
{
	switch (kind) {
	case codec::lz4:
		return {1, lz4_block_max};
	case codec::lzo:
		return {2, lzop_block_max};
	case codec::xz:
	case codec::lzma:
	case codec::gzip:
	case codec::bzip2:
	case codec::zstd:
		break;
	}
	return {2, chunk_size};
}

/*
 * The pool: blocks that tile it from its start, each a header and what it
 * serves, handed out first fit. A block freed is joined to the free blocks
 * after it when it is next looked at, so that liblzma's dictionary, freed
 * and asked for again at another size between blocks, finds its room again.
 */
// Aligned as malloc aligns, on 32-bit machines too.
struct alignas(16) pool_block {
	size_t size; // the header's too
	size_t used;
};
static unsigned char *pool_base;
static size_t pool_size, pool_top;

static void *pool_alloc(size_t count, size_t size)
{
	const size_t header = sizeof(pool_block);
	if (size != 0 && count > (SIZE_MAX - 2 * header) / size)
		return nullptr;
	const size_t need = (count * size + header + 15) / 16 * 16;
	for (size_t at = 0; at < pool_top;) {
		auto *const block = reinterpret_cast<pool_block *>(pool_base + at);
		if (!block->used) {
			for (size_t next = at + block->size;
			     next < pool_top && !reinterpret_cast<pool_block *>(pool_base + next)->used;
			     next = at + block->size)
				block->size += reinterpret_cast<pool_block *>(pool_base + next)->size;
			if (at + block->size == pool_top) {
				pool_top = at;
				break;
			}
			if (block->size >= need) {
				if (block->size - need >= 2 * header) {
					auto *const rest = reinterpret_cast<pool_block *>(pool_base + at + need);
					*rest = {block->size - need, 0};
					block->size = need;
				}
				block->used = 1;
				return block + 1;
			}
		}
		at += block->size;
	}
	if (need > pool_size - pool_top)
		return nullptr;
	auto *const block = reinterpret_cast<pool_block *>(pool_base + pool_top);
	*block = {need, 1};
	pool_top += need;
	return block + 1;
}

static void pool_free(void *address)
{
	if (address)
		(static_cast<pool_block *>(address) - 1)->used = 0;
}

static void *lzma_pool_alloc(void *, size_t count, size_t size)
{
	return pool_alloc(count, size);
}
static void lzma_pool_free(void *, void *address)
{
	pool_free(address);
}
static void *zlib_pool_alloc(void *, unsigned count, unsigned size)
{
	return pool_alloc(count, size);
}
static void zlib_pool_free(void *, void *address)
{
	pool_free(address);
}
static void *bzip2_pool_alloc(void *, int count, int size)
{
	return count < 0 || size < 0 ? nullptr : pool_alloc(static_cast<size_t>(count), static_cast<size_t>(size));
}
static void bzip2_pool_free(void *, void *address)
{
	pool_free(address);
}

// Ends the child by the exit call, which strict mode allows: glibc's _exit
// is exit_group. The compiler is not told that it never returns: before a
// call to a function it knows for that, AddressSanitizer makes a sigaltstack
// call of its own, which strict mode kills too.
static void quit(int status)
{
	syscall(SYS_exit, status);
}

// Where the kernel goes out: a ring of slots shared with the parent, and the
// channel on which the child hands each slot over, by the count of bytes it
// holds, and the parent answers once it has written them out. A slot goes
// over full, or at the end of the stream: the hand-overs follow the kernel's
// size, however small the blocks, members or streams that fill them. The
// child counts what it has decoded, and stops one byte past the trailer.
struct sink {
	int fd;
	unsigned char *ring;
	size_t slot_size;
	unsigned slots;
	unsigned next;	      // the slot being filled
	unsigned handed_over; // and not yet answered
	size_t filled;	      // of the slot being filled
	uint64_t total;	      // handed over or filled
	uint64_t capacity;    // the trailer's size and one byte more
};

static void transfer(int fd, void *data, size_t size, bool out)
{
	auto *at = static_cast<unsigned char *>(data);
	while (size > 0) {
		// A parent that has gone ends the child by SIGPIPE, or by the
		// end of the channel.
		const ssize_t n = out ? write(fd, at, size) : read(fd, at, size);
		// An emulator's handler of a signal ignored here (nohup's SIGHUP)
		// interrupts the call.
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			quit(channel_lost);
		at += n;
		size -= static_cast<size_t>(n);
	}
}

// Where the next bytes go in the slot being filled, once the parent has
// written out what that slot held before.
static unsigned char *next_slot(sink &out)
{
	if (out.filled == 0 && out.handed_over == out.slots) {
		char answer;
		transfer(out.fd, &answer, 1, false);
		out.handed_over--;
	}
	return out.ring + static_cast<size_t>(out.next) * out.slot_size + out.filled;
}

// The room left in the slot being filled: less where the kernel would pass
// its capacity.
static size_t room_in(const sink &out)
{
	const size_t room = out.slot_size - out.filled;
	const uint64_t left = out.capacity - out.total;
	return left < room ? static_cast<size_t>(left) : room;
}

// Hands the slot being filled over, if anything is in it.
static void hand_over(sink &out)
{
	if (out.filled == 0)
		return;
	uint64_t count = out.filled;
	transfer(out.fd, &count, sizeof count, true);
	out.handed_over++;
	out.next = (out.next + 1) % out.slots;
	out.filled = 0;
}

// Counts `size` bytes more in the slot being filled, which goes over once
// full; false once the kernel is larger than its trailer says, what it
// decoded then handed over.
static bool fill(sink &out, size_t size)
{
	out.filled += size;
	out.total += size;
	if (out.filled == out.slot_size || out.total >= out.capacity)
		hand_over(out);
	return out.total < out.capacity;
}

// Each decoder is set up before the confinement, where it may allocate as
// the library likes, and runs after it, from the pool alone.
struct decoder {
	codec kind;
	const unsigned char *in;
	size_t size;
	ZSTD_DCtx *zstd;
	size_t zstd_window;   // the largest that the frames ask for
	bool zstd_whole;      // decoded into the kernel's memory, in place
	unsigned char *whole; // that memory
	lzma_stream lzma;
	lzma_index_hash *xz_index;
	z_stream zlib;
	bz_stream bzip2;
	lzma_allocator lzma_hooks;
};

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

// A dictionary larger than the kernel serves it no better than one of the
// kernel's size: no match reaches back past the kernel's start, and liblzma
// checks each match against what it has decoded, not against the size it
// was given. The kernel's own decoder, whose dictionary is the kernel's
// buffer, bounds it so, and so does this one, at the capacity: the trailer's
// size and the byte that says the kernel is larger.
static uint32_t capped(uint32_t dictionary, uint64_t capacity)
{
	return dictionary < capacity ? dictionary : static_cast<uint32_t>(capacity);
}

// The pool that a format's decoder is served from, reserved before the
// confinement: its library's state, and its dictionary or window where it
// has one, at most the kernel's capacity. Where zstd's frames ask for a
// window as large as the kernel, the kernel is decoded into memory of the
// trailer's size beside the pool.
static uint64_t pool_for(decoder &d, uint64_t capacity)
{
	switch (d.kind) {
	case codec::xz:
		return state_memory + capacity;
	case codec::lzma:
		return state_memory + (d.size >= 5 ? capped(le32(d.in + 1), capacity) : 0);
	case codec::zstd:
		d.zstd_window = zstd_window_of(d.in, d.size);
		// The context, and the pool's header and alignment for it.
		// A window as large as the kernel is the kernel's own memory,
		// into which the context decodes in place: it then needs no
		// window, only its input buffer of a block.
		d.zstd_whole = d.zstd_window >= capacity - 1;
		return ZSTD_estimateDStreamSize(d.zstd_whole ? ZSTD_BLOCKSIZE_MAX : d.zstd_window) +
		       2 * sizeof(pool_block);
	case codec::gzip:
		return gzip_pool;
	case codec::bzip2:
		return bzip2_pool;
	case codec::lz4:
	case codec::lzo:
		break;
	}
	return 0;
}

static int set_up(decoder &d)
{
	switch (d.kind) {
	case codec::zstd: {
		// A context in the pool, since a plain one allocates at its
		// first frame. Its window's bound is the pool's, not the
		// library's default of 2^27: ZSTD_WINDOWLOG_MAX is libzstd's
		// own limit of the format (2^31, or 2^30 in a 32-bit build).
		const size_t size = ZSTD_estimateDStreamSize(d.zstd_whole ? ZSTD_BLOCKSIZE_MAX : d.zstd_window);
		void *const space = pool_alloc(1, size);
		d.zstd = space ? ZSTD_initStaticDStream(space, size) : nullptr;
		if (!d.zstd)
			return no_memory;
		return ZSTD_isError(ZSTD_DCtx_setParameter(d.zstd, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX)) ||
				       ZSTD_isError(
					       ZSTD_DCtx_setParameter(d.zstd, ZSTD_d_stableOutBuffer, d.zstd_whole))
			       ? internal
			       : decoded;
	}
	case codec::xz:
	case codec::lzma:
		d.lzma_hooks = {lzma_pool_alloc, lzma_pool_free, nullptr};
		d.lzma = LZMA_STREAM_INIT;
		d.lzma.allocator = &d.lzma_hooks;
		return decoded;
	case codec::gzip:
		d.zlib = {};
		d.zlib.zalloc = zlib_pool_alloc;
		d.zlib.zfree = zlib_pool_free;
		// 16: the gzip wrapper alone; MAX_WBITS: the 32 KiB window that
		// deflate, and so `gzip -9` of the kernel's build, writes.
		return inflateInit2(&d.zlib, 16 + MAX_WBITS) == Z_OK ? decoded : no_memory;
	case codec::bzip2:
		d.bzip2 = {};
		d.bzip2.bzalloc = bzip2_pool_alloc;
		d.bzip2.bzfree = bzip2_pool_free;
		return BZ2_bzDecompressInit(&d.bzip2, 0, 0) == BZ_OK ? decoded : no_memory;
	case codec::lz4:
	case codec::lzo:
		return decoded;
	}
	return internal;
}

// The whole kernel into memory of the trailer's size, where the frames'
// window is as large as the kernel, as the kernel's own decoder decodes it:
// as a stream whose output stays in place, fed a block at a time, so that
// each part goes out as soon as it is decoded.
static int decode_zstd_whole(decoder &d, sink &out)
{
	ZSTD_outBuffer kernel = {d.whole, static_cast<size_t>(out.capacity), 0};
	ZSTD_inBuffer in = {d.in, 0, 0};
	for (size_t sent = 0;;) {
		const size_t before = kernel.pos;
		in.size = d.size - in.pos < ZSTD_BLOCKSIZE_MAX ? d.size : in.pos + ZSTD_BLOCKSIZE_MAX;
		const size_t ret = ZSTD_decompressStream(d.zstd, &kernel, &in);
		if (ZSTD_isError(ret))
			return ZSTD_getErrorCode(ret) == ZSTD_error_dstSize_tooSmall
				       ? past_trailer
				       : zstd_errors + static_cast<int>(ZSTD_getErrorCode(ret));
		while (sent < kernel.pos) {
			unsigned char *const to = next_slot(out);
			const size_t size = kernel.pos - sent < room_in(out) ? kernel.pos - sent : room_in(out);
			memcpy(to, d.whole + sent, size);
			sent += size;
			if (!fill(out, size))
				return past_trailer;
		}
		if (in.pos == d.size && ret == 0)
			return decoded;
		// All the stream read, yet the frame goes on.
		if (in.pos == d.size && kernel.pos == before)
			return truncated;
	}
}

static int decode_zstd(decoder &d, sink &out)
{
	// Several frames and skippable frames, as the kernel's build may make
	// them; anything else after them is refused.
	if (d.zstd_whole)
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
	options->dict_size = capped(options->dict_size, out.capacity);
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
		// pool holds one dictionary of the kernel's capacity.
		lzma_end(&d.lzma);
		lzma_ret ret = lzma_block_header_decode(&block, &d.lzma_hooks, at);
		if (ret != LZMA_OK)
			return lzma_status(ret);
		for (lzma_filter *filter = filters; filter->id != LZMA_VLI_UNKNOWN; filter++)
			if (filter->id == LZMA_FILTER_LZMA2) {
				auto *const options = static_cast<lzma_options_lzma *>(filter->options);
				options->dict_size = capped(options->dict_size, out.capacity);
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
		// that one cut short is refused, into what is left of the slot;
		// one that does not fit there is decoded again into the next.
		// Only what the kernel's capacity leaves room for is counted.
		const auto decode_block = [&] {
			return LZ4_decompress_safe(reinterpret_cast<const char *>(at),
						   reinterpret_cast<char *>(next_slot(out)), static_cast<int>(size),
						   static_cast<int>(out.slot_size - out.filled));
		};
		int n = decode_block();
		if (n < 0 && out.filled > 0) {
			hand_over(out);
			n = decode_block();
		}
		if (n < 0)
			return corrupt;
		const size_t room = room_in(out);
		if (!fill(out, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room))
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
		// what the kernel's capacity leaves room for is counted.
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

static int decode(decoder &d, sink &out)
{
	switch (d.kind) {
	case codec::zstd:
		return decode_zstd(d, out);
	case codec::xz:
		return decode_xz(d, out);
	case codec::lzma:
		return decode_lzma(d, out);
	case codec::gzip:
		return decode_gzip(d, out);
	case codec::bzip2:
		return decode_bzip2(d, out);
	case codec::lz4:
		return decode_lz4(d, out);
	case codec::lzo:
		return decode_lzo(d, out);
	}
	return internal;
}

// Ends a setup step that failed, after its report: errno, and the size of
// the memory it asked for.
static void fail_step(int fd, int status, uint64_t size)
{
	const uint64_t word = setup_report | uint64_t{static_cast<unsigned>(errno) & 0x7fffff} << 40 |
			      (size & ((uint64_t{1} << 40) - 1));
	(void)!write(fd, &word, sizeof word);
	quit(status);
}

// Closes every descriptor but `fd`, also where close_range is missing (a
// kernel before 5.9, an emulator).
static void close_all_but(int fd)
{
	const auto keep = static_cast<unsigned>(fd);
	if ((keep == 0 || close_range(0, keep - 1, 0) == 0) && close_range(keep + 1, ~0u, 0) == 0)
		return;
	struct rlimit open_files;
	if (getrlimit(RLIMIT_NOFILE, &open_files) < 0)
		fail_step(fd, descriptors_kept, 0);
	if (open_files.rlim_cur == RLIM_INFINITY) {
		errno = EMFILE;
		fail_step(fd, descriptors_kept, 0);
	}
	for (unsigned other = 0; other < open_files.rlim_cur; other++)
		if (other != keep)
			close(static_cast<int>(other));
}

long read_proc(const char *path, char *buffer, size_t size)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	size_t got = 0;
	for (ssize_t n; got < size - 1 && (n = read(fd, buffer + got, size - 1 - got)) != 0;) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			const int error = errno;
			close(fd);
			errno = error;
			return -1;
		}
		got += static_cast<size_t>(n);
	}
	close(fd);
	buffer[got] = '\0';
	return static_cast<long>(got);
}

const char *stat_field(const char *stat, int number)
{
	const char *at = strrchr(stat, ')');
	for (int field = 2; at && field < number; field++)
		at = strchr(at + 1, ' ');
	return at ? at + 1 : nullptr;
}

// The writable private mappings of this process, from /proc/self/maps, but
// those larger than 64 MiB, which are reservations (a sanitizer's shadow)
// that no C library copies a string into; false where it cannot be read.
struct region {
	unsigned char *start, *end;
};
static region regions[512];
static size_t region_count;

static bool find_regions()
{
	static char maps[1 << 16];
	const long size = read_proc("/proc/self/maps", maps, sizeof maps);
	if (size < 0)
		return false;
	for (char *line = maps; *line && region_count < sizeof regions / sizeof regions[0];) {
		char *end;
		const uintptr_t start = strtoul(line, &end, 16);
		const uintptr_t stop = strtoul(end + 1, &end, 16);
		if (strncmp(end, " rw-p", 5) == 0 && stop - start <= 64 * mib)
			regions[region_count++] = {reinterpret_cast<unsigned char *>(start),
						   reinterpret_cast<unsigned char *>(stop)};
		char *const next = strchr(line, '\n');
		if (!next)
			break;
		line = next + 1;
	}
	explicit_bzero(maps, static_cast<size_t>(size));
	return true;
}

// Strings whose copies are being wiped, copied out of the way of the wipe,
// as many at a time as these hold.
static char needles[1 << 16];
static struct {
	size_t at, size;
} needle_list[1024];
static size_t needles_used, needle_count;

// Takes the `size` bytes at `text` among the strings to wipe: false when
// there is no room left for them.
static bool add_needle(const char *text, size_t size)
{
	// Fewer bytes may match any other bytes.
	if (size < 6)
		return true;
	if (size > sizeof needles - needles_used || needle_count == sizeof needle_list / sizeof needle_list[0])
		return false;
	memcpy(needles + needles_used, text, size);
	needle_list[needle_count++] = {needles_used, size};
	needles_used += size;
	return true;
}

// Zeroes every copy of the strings taken in the regions, in one pass, but
// those in `needles`. Read byte by byte, not by memmem, which a sanitizer
// would check against its poisoned bytes.
__attribute__((no_sanitize("address"))) static void zero_copies()
{
	bool first[256] = {};
	for (size_t n = 0; n < needle_count; n++)
		first[static_cast<unsigned char>(needles[needle_list[n].at])] = true;
	const auto *const own = reinterpret_cast<unsigned char *>(needles);
	for (size_t i = 0; i < region_count; i++)
		for (unsigned char *at = regions[i].start; at < regions[i].end; at++) {
			if (!first[*at] || (at >= own && at < own + sizeof needles))
				continue;
			for (size_t n = 0; n < needle_count; n++) {
				const auto *const text = reinterpret_cast<unsigned char *>(needles + needle_list[n].at);
				const size_t size = needle_list[n].size;
				if (static_cast<size_t>(regions[i].end - at) < size || *at != *text)
					continue;
				size_t same = 1;
				while (same < size && at[same] == text[same])
					same++;
				if (same == size)
					for (size_t k = 0; k < size; k++)
						at[k] = 0;
			}
		}
	explicit_bzero(needles, needles_used);
	needles_used = needle_count = 0;
}

// Takes a variable, its value, and each part of a value that is a list of
// paths: false, taking none, when there is no room left for them all.
static bool add_variable(const char *text)
{
	const size_t used = needles_used, count = needle_count;
	bool room = add_needle(text, strlen(text));
	if (const char *const value = strchr(text, '=')) {
		room = room && add_needle(value + 1, strlen(value + 1));
		for (const char *part = value + 1; room && *part;) {
			const size_t length = strcspn(part, ":;");
			room = add_needle(part, length);
			part += length + (part[length] != '\0');
		}
	}
	if (!room) {
		needles_used = used;
		needle_count = count;
	}
	return room;
}

// The end of the environment's strings as the kernel laid them out, the
// 51st field of /proc/self/stat, env_end; false where it cannot be read.
// An emulator may give 0.
static bool find_area_end(char *&end)
{
	static char stat[4096];
	if (read_proc("/proc/self/stat", stat, sizeof stat) < 0)
		return false;
	const char *const field = stat_field(stat, 51);
	end = field ? reinterpret_cast<char *>(strtoul(field, nullptr, 10)) : nullptr;
	return true;
}

// The caller's arguments and environment are nothing of the kernel's: a
// decoder taken over by a crafted stream could hand them over as if they
// were. Each string is zeroed where the kernel laid it out, and so is
// every copy that the C library made of it, of its value, or of a part of
// a value that is a list of paths (GLIBC_TUNABLES, LD_LIBRARY_PATH),
// wherever /proc/self/maps shows writable memory. False, with errno, where
// /proc/self cannot be read: the strings themselves are wiped all the same.
static bool wipe_caller(char **argv)
{
	char **envp = argv;
	while (*envp)
		envp++;
	envp++;
	const bool regions_found = find_regions();
	int error = errno;
	if (regions_found)
		for (char **variable = envp; *variable;) {
			// As many variables at a time as there is room for; one
			// larger than all the room, its parts one by one.
			if (add_variable(*variable)) {
				variable++;
				if (*variable)
					continue;
			} else if (needle_count == 0) {
				for (const char *part = *variable; *part;) {
					const size_t length = strcspn(part, ":;=");
					add_needle(part, length < sizeof needles ? length : sizeof needles);
					zero_copies();
					part += length + (part[length] != '\0');
				}
				variable++;
			}
			zero_copies();
		}
	// The whole area, as the kernel laid it out: the C library may have
	// cut a string there short.
	char *end = nullptr;
	const bool end_found = find_area_end(end);
	if (!end_found)
		error = errno;
	if (end > argv[0])
		explicit_bzero(argv[0], static_cast<size_t>(end - argv[0]));
	for (char **arg = argv; *arg; arg++)
		explicit_bzero(*arg, strlen(*arg));
	for (char **variable = envp; *variable; variable++)
		explicit_bzero(*variable, strlen(*variable));
	for (char **variable = environ; *variable; variable++)
		explicit_bzero(*variable, strlen(*variable));
	if (char *const name = reinterpret_cast<char *>(getauxval(AT_EXECFN)))
		explicit_bzero(name, strlen(name));
	errno = error;
	return regions_found && end_found;
}

static void *reserve(size_t size)
{
	void *const base =
		mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	return base == MAP_FAILED ? nullptr : base;
}

// What a report names as the most a format's decoder may use.
static size_t memory_limit(codec kind, uint32_t limit)
{
	switch (kind) {
	case codec::xz:
	case codec::lzma:
		return state_memory + limit + 1;
	case codec::zstd:
		return limit;
	case codec::gzip:
		return gzip_pool;
	case codec::bzip2:
		return bzip2_pool;
	case codec::lz4:
	case codec::lzo:
		break;
	}
	return 0;
}

// What the child is given besides the stream and its sink.
struct child_setup {
	pid_t parent;
	bool confine;
	unsigned long cpu_seconds;
	char **argv;
};

static void run_decoder(const payload_format &format, const unsigned char *stream, size_t size, sink out,
			const child_setup &setup)
{
	// It ends with the parent, however that ends, rather than decode on
	// for no one.
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0)
		fail_step(out.fd, no_death_signal, 0);
	if (getppid() != setup.parent) {
		errno = ESRCH;
		fail_step(out.fd, parent_gone, 0);
	}
	// The image's mapping stays when its descriptor goes.
	close_all_but(out.fd);
	// A handler of the parent's ends in calls that the confinement kills:
	// it goes back to the default. A signal that the caller ignored (nohup's
	// SIGHUP) stays ignored; a parent gone ends the child all the same, by
	// its death signal or by the end of the channel.
	for (int signal_number = 1; signal_number < NSIG; signal_number++) {
		struct sigaction action;
		// The C library's own signals it keeps to itself, and refuses.
		if (sigaction(signal_number, nullptr, &action) < 0)
			continue;
		if (((action.sa_flags & SA_SIGINFO) ||
		     (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)) &&
		    signal(signal_number, SIG_DFL) == SIG_ERR)
			fail_step(out.fd, signals_kept, 0);
	}
	sigset_t none;
	sigemptyset(&none);
	if (sigprocmask(SIG_SETMASK, &none, nullptr) < 0)
		fail_step(out.fd, signals_kept, 0);

	// qemu-user answers /proc/self's files from files of its own, which
	// the caller's ulimit -f would end the child for as they are written.
	// The wipe matters to a confined child alone: one that is not could
	// read the caller's strings from /proc anyway.
	struct sigaction file_size;
	if (sigaction(SIGXFSZ, nullptr, &file_size) < 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
		fail_step(out.fd, signals_kept, 0);
	if (!wipe_caller(setup.argv) && setup.confine)
		fail_step(out.fd, not_wiped, 0);
	if (sigaction(SIGXFSZ, &file_size, nullptr) < 0)
		fail_step(out.fd, signals_kept, 0);

	// A decoder that spins, on a stream crafted for it, ends all the same.
	struct rlimit cpu;
	if (getrlimit(RLIMIT_CPU, &cpu) < 0)
		fail_step(out.fd, no_cpu_limit, 0);
	if (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > setup.cpu_seconds + 1)
		cpu.rlim_max = setup.cpu_seconds + 1;
	if (cpu.rlim_cur == RLIM_INFINITY || cpu.rlim_cur > setup.cpu_seconds)
		cpu.rlim_cur = setup.cpu_seconds;
	if (cpu.rlim_cur > cpu.rlim_max)
		cpu.rlim_cur = cpu.rlim_max;
	if (setrlimit(RLIMIT_CPU, &cpu) < 0)
		fail_step(out.fd, no_cpu_limit, 0);

	// The stream's pages mapped in one call, not faulted in one by one.
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	const uintptr_t first = reinterpret_cast<uintptr_t>(stream) / page * page;
	madvise(reinterpret_cast<void *>(first), reinterpret_cast<uintptr_t>(stream) + size - first,
		MADV_POPULATE_READ);

	decoder d = {};
	d.kind = format.kind;
	d.in = stream;
	d.size = size;
	const uint64_t pool = pool_for(d, out.capacity);
	pool_size = pool < SIZE_MAX ? static_cast<size_t>(pool) : 0;
	pool_base = pool_size ? static_cast<unsigned char *>(reserve(pool_size)) : nullptr;
	if (pool != 0 && !pool_base) {
		// More than a 32-bit address space holds.
		if (!pool_size)
			errno = ENOMEM;
		fail_step(out.fd, no_room, pool);
	}
	if (d.zstd_whole) {
		const uint64_t whole = out.capacity - 1;
		errno = ENOMEM;
		d.whole = whole < SIZE_MAX ? static_cast<unsigned char *>(reserve(static_cast<size_t>(whole) + 1))
					   : nullptr;
		if (!d.whole)
			fail_step(out.fd, no_room, whole + 1);
		// Fewer faults, each cheaper, where the kernel's pages may be huge.
		madvise(d.whole, static_cast<size_t>(whole) + 1, MADV_HUGEPAGE);
	}
	const int status = set_up(d);
	if (status != decoded)
		quit(status);

	// The parent checks it too, in /proc: a filter in place may fake the
	// call's success.
	if (setup.confine && confine_to_read_write() == confinement::unconfined)
		fail_step(out.fd, not_confined, 0);
	const int result = decode(d, out);
	// What was decoded before the end, or before a fault.
	hand_over(out);
	quit(result);
}

decoder_child start_decoder(const payload_format &format, const unsigned char *stream, size_t size, uint32_t limit,
			    bool confine, char **argv)
{
	// Shared, so that the parent writes the kernel out from where the
	// child decoded it, with no copy between them.
	const memory_plan plan = plan_for(format.kind);
	void *const ring = mmap(nullptr, plan.slots * plan.slot_size, PROT_READ | PROT_WRITE,
				MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE | MAP_POPULATE, -1, 0);
	if (ring == MAP_FAILED)
		err(1, "mmap");
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
		err(1, "socketpair");
	// A SIGCHLD that the caller ignored would have the child reaped before
	// it could be waited for.
	if (signal(SIGCHLD, SIG_DFL) == SIG_ERR)
		err(1, "signal");
	// 10 s, and 1 s for each MiB of the stream and of the kernel: a
	// hundred times what the slowest format, bzip2, takes here, and room
	// for an emulator.
	const auto cpu_seconds = static_cast<unsigned long>(10 + (size + uint64_t{limit}) / mib);
	const child_setup setup = {getpid(), confine, cpu_seconds, argv};
	const pid_t pid = fork();
	if (pid < 0)
		err(1, "fork");
	auto *const slots = static_cast<unsigned char *>(ring);
	if (pid == 0)
		run_decoder(format, stream, size,
			    {ends[1], slots, plan.slot_size, plan.slots, 0, 0, 0, 0, uint64_t{limit} + 1}, setup);
	close(ends[1]);
	return {pid, ends[0], slots, plan.slot_size, plan.slots, cpu_seconds};
}

// zstd's error codes as the project's texts where zstd's would mislead.
static const char *zstd_report(int code)
{
	switch (code) {
	case ZSTD_error_srcSize_wrong:
		return "compressed data ends early";
	case ZSTD_error_corruption_detected:
	case ZSTD_error_dictionary_corrupted:
	case ZSTD_error_dictionary_wrong:
	case ZSTD_error_literals_headerWrong:
	case ZSTD_error_dictionaryCreation_failed:
		return "compressed data is corrupt";
	case ZSTD_error_prefix_unknown:
		return "not in the format its magic bytes say";
	}
	return ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code));
}

const char *decode_report(const payload_format &format, int status, uint32_t limit, uint64_t report,
			  char (&buffer)[128])
{
	const char *const why = report ? strerror(static_cast<int>(report >> 40 & 0x7fffff)) : "no report";
	if (status >= zstd_errors && format.kind == codec::zstd)
		return zstd_report(status - zstd_errors);
	switch (status) {
	case channel_lost:
		return "the decoder's channel ended early";
	case no_death_signal:
		snprintf(buffer, sizeof buffer, "decoder setup: prctl: %s", why);
		return buffer;
	case parent_gone:
		return "decoder setup: its parent has gone";
	case descriptors_kept:
		snprintf(buffer, sizeof buffer, "decoder setup: close: %s", why);
		return buffer;
	case no_room:
		snprintf(buffer, sizeof buffer, "mmap of %" PRIu64 " bytes for the decoder: %s",
			 report & ((uint64_t{1} << 40) - 1), why);
		return buffer;
	case no_cpu_limit:
		snprintf(buffer, sizeof buffer, "decoder setup: setrlimit: %s", why);
		return buffer;
	case signals_kept:
		snprintf(buffer, sizeof buffer, "decoder setup: its signals: %s", why);
		return buffer;
	case not_wiped:
		snprintf(buffer, sizeof buffer, "decoder setup: /proc/self: %s", why);
		return buffer;
	case not_confined:
		snprintf(buffer, sizeof buffer, "cannot confine the decoder: %s", why);
		return buffer;
	case corrupt:
		return "compressed data is corrupt";
	case truncated:
		return "compressed data ends early";
	case not_format:
		return "not in the format its magic bytes say";
	case unsupported:
		return "uses options that are not supported";
	case no_memory:
		snprintf(buffer, sizeof buffer, "needs more than the %zu MiB of memory it may use",
			 (memory_limit(format.kind, limit) + mib - 1) / mib);
		return buffer;
	case trailing:
		return "data after the compressed stream";
	case bad_header:
		return "header checksum does not match";
	case bad_checksum:
		return "checksum does not match";
	case internal:
		return "the library failed";
	default:
		snprintf(buffer, sizeof buffer, "the decoder ended with status %d", status);
		return buffer;
	}
}
