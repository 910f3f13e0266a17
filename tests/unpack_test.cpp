// SPDX-License-Identifier: MIT
// vantrel-unpack's end-to-end tests, on payloads that the test compresses
// itself with the compression libraries: a table of runs, a table of
// crafted streams, then the runs that need more than a row.

#include "harness.hpp"
#include "payload_format.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bzlib.h>
#include <lz4.h>
#include <lz4hc.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace {

const char *const unpack = VANTREL_UNPACK_PATH;

// A payload of vantrel-unpack's: the stream, then the size that the build
// appends.
std::string with_size(std::string_view stream, std::uint32_t size)
{
	std::string payload(stream);
	payload.resize(stream.size() + 4);
	put_le32(payload, stream.size(), size);
	return payload;
}

std::string unpack_image(std::string_view payload)
{
	const auto length = static_cast<std::uint32_t>(payload.size());
	return make_image(7, 0, length, 0x1000 + payload.size(), payload, 0x1000);
}

std::uint32_t size_of(std::string_view data)
{
	return static_cast<std::uint32_t>(data.size());
}

// Each format as Linux 6.12's build compresses the kernel, from the
// libraries, with the options of the build's commands: scripts/Makefile.lib
// (cmd_zstd22, cmd_lzma, cmd_gzip, cmd_bzip2, cmd_lz4) and, for x86's xz,
// scripts/xz_wrap.sh. A change of the build's is a change here.

// `zstd -22 --ultra`, which writes the content's size and its checksum.
std::string zstd_of(std::string_view data, bool checksum = true, bool content_size = true, int window_log = 0)
{
	ZSTD_CCtx *const context = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 22);
	ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum);
	ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, content_size);
	ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
	std::string out(ZSTD_compressBound(data.size()), '\0');
	const std::size_t n = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
	ZSTD_freeCCtx(context);
	out.resize(ZSTD_isError(n) ? 0 : n);
	return out;
}

// `size` zeros, as `zstd -1` compresses them in a window of 512 KiB, a MiB
// at a time: neither they nor the kernel they make are held whole.
std::string zstd_zeros(std::uint64_t size)
{
	ZSTD_CCtx *const context = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
	ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 19);
	ZSTD_CCtx_setPledgedSrcSize(context, size);
	const std::string zeros(1 << 20, '\0');
	std::string out, part(ZSTD_CStreamOutSize(), '\0');
	for (std::uint64_t at = 0;; at += zeros.size()) {
		const bool last = at + zeros.size() >= size;
		ZSTD_inBuffer in = {zeros.data(), last ? static_cast<std::size_t>(size - at) : zeros.size(), 0};
		std::size_t left;
		do {
			ZSTD_outBuffer o = {part.data(), part.size(), 0};
			left = ZSTD_compressStream2(context, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
			out.append(part.data(), o.pos);
		} while (!ZSTD_isError(left) && (last ? left != 0 : in.pos < in.size));
		if (last || ZSTD_isError(left))
			break;
	}
	ZSTD_freeCCtx(context);
	return out;
}

// `xz --check=crc32 --threads=1 --x86 --lzma2=dict=128MiB`, whose other
// LZMA2 options are preset 6's; or with another dictionary, and another
// filter before LZMA2, or none.
std::string xz_of(std::string_view data, std::uint32_t dictionary = 128 << 20, lzma_vli before = LZMA_FILTER_X86)
{
	lzma_options_lzma lzma2;
	lzma_lzma_preset(&lzma2, 6);
	lzma2.dict_size = dictionary;
	lzma_options_delta delta = {};
	delta.type = LZMA_DELTA_TYPE_BYTE;
	delta.dist = 4;
	lzma_filter filters[] = {{before, before == LZMA_FILTER_DELTA ? &delta : nullptr},
				 {LZMA_FILTER_LZMA2, &lzma2},
				 {LZMA_VLI_UNKNOWN, nullptr}};
	std::string out(lzma_stream_buffer_bound(data.size()), '\0');
	std::size_t n = 0;
	if (lzma_stream_buffer_encode(before == LZMA_VLI_UNKNOWN ? filters + 1 : filters, LZMA_CHECK_CRC32, nullptr,
				      reinterpret_cast<const std::uint8_t *>(data.data()), data.size(),
				      reinterpret_cast<std::uint8_t *>(out.data()), &n, out.size()) != LZMA_OK)
		n = 0;
	out.resize(n);
	return out;
}

// `lzma -9`: a dictionary of 64 MiB.
std::string lzma_of(std::string_view data)
{
	lzma_options_lzma options;
	lzma_lzma_preset(&options, 9);
	lzma_stream stream = LZMA_STREAM_INIT;
	std::string out(data.size() + data.size() / 2 + 4096, '\0');
	if (lzma_alone_encoder(&stream, &options) != LZMA_OK)
		return {};
	stream.next_in = reinterpret_cast<const std::uint8_t *>(data.data());
	stream.avail_in = data.size();
	stream.next_out = reinterpret_cast<std::uint8_t *>(out.data());
	stream.avail_out = out.size();
	const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
	out.resize(ret == LZMA_STREAM_END ? out.size() - stream.avail_out : 0);
	lzma_end(&stream);
	return out;
}

// `gzip -n -f -9`.
std::string gzip_of(std::string_view data, int level = 9)
{
	z_stream stream = {};
	std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
	if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
		return {};
	stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
	stream.avail_in = static_cast<uInt>(data.size());
	stream.next_out = reinterpret_cast<Bytef *>(out.data());
	stream.avail_out = static_cast<uInt>(out.size());
	const int ret = deflate(&stream, Z_FINISH);
	out.resize(ret == Z_STREAM_END ? stream.total_out : 0);
	deflateEnd(&stream);
	return out;
}

// `bzip2 -9`.
std::string bzip2_of(std::string_view data)
{
	std::string out(data.size() + data.size() / 100 + 600, '\0');
	auto n = static_cast<unsigned>(out.size());
	if (BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char *>(data.data()),
				     static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
		n = 0;
	out.resize(n);
	return out;
}

// `lz4 -l -9`: lz4's legacy frame, its magic, then blocks of up to 8 MiB,
// or of `block`, each after its compressed size.
std::string lz4_of(std::string_view data, std::size_t block = 8 << 20)
{
	std::string out("\x02\x21\x4c\x18", 4);
	for (std::size_t at = 0; at < data.size(); at += block) {
		const std::size_t size = std::min(block, data.size() - at);
		std::string compressed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size))), '\0');
		const int n = LZ4_compress_HC(data.data() + at, compressed.data(), static_cast<int>(size),
					      static_cast<int>(compressed.size()), 9);
		out += with_size("", static_cast<std::uint32_t>(n)).substr(0, 4);
		out.append(compressed.data(), static_cast<std::size_t>(std::max(n, 0)));
	}
	return out;
}

// `lzop -9`, by lzop itself, as lzo_test runs it: no library writes lzop's
// container. Empty where lzop fails.
std::string lzop_of(std::string_view data)
{
	const std::string input = in_fixtures("lzop_input");
	write_file(input, data);
	FILE *const pipe = popen(("lzop -9 -c <'" + input + "'").c_str(), "r");
	std::string out;
	char buffer[65536];
	for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
		out.append(buffer, n);
	const int status = pipe ? pclose(pipe) : -1;
	unlink(input.c_str());
	return status == 0 ? out : "";
}

std::string why_no_lzop()
{
	if (std::system("lzop -V >/dev/null 2>&1") != 0)
		return "lzop cannot be run here: the lzo rows' streams are lzop's own (scripts/deps installs it)";
	return {};
}

// lzop's container written here, with no checksums, of `data` stored in
// blocks of `block` bytes: lzop itself writes blocks of 256 KiB alone.
std::string lzop_stored(std::string_view data, std::size_t block)
{
	const auto be32 = [](std::string &to, std::size_t value) {
		for (int shift = 24; shift >= 0; shift -= 8)
			to += static_cast<char>(value >> shift);
	};
	// Version 1.040, library 2.0a0, needed 0.940, LZO1X-1 at level 5, no
	// flags, mode, mtime, no name, then the header's Adler-32.
	std::string out("\x89LZO\0\r\n\x1a\n\x10\x40\x20\xa0\x09\x40\x01\x05", 17);
	out.append(17, '\0');
	be32(out, adler32(1, reinterpret_cast<const Bytef *>(out.data() + 9), static_cast<uInt>(out.size() - 9)));
	for (std::size_t at = 0; at < data.size(); at += block) {
		const std::string_view part = data.substr(at, block);
		be32(out, part.size());
		be32(out, part.size());
		out += part;
	}
	be32(out, 0);
	return out;
}

// Bytes that no format compresses: a stream of them is read as the kernel is
// written.
std::string noise(std::size_t size)
{
	std::string bytes(size, '\0');
	std::uint32_t state = 2463534242u;
	for (char &byte : bytes) {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		byte = static_cast<char>(state >> 24);
	}
	return bytes;
}

const std::string small_kernel = "a kernel, small as kernels go\n";
const std::string small_stream = zstd_of(small_kernel);
const auto small_size = size_of(small_kernel);
// The image of most runs: the small kernel's zstd stream under its trailer.
const std::string small_image = unpack_image(with_size(small_stream, small_size));
// Of some MiB, and gzip's, which is decoded as it goes out: the decoding
// child then waits for the kernel to go out while the test looks at it.
const std::string big_kernel = pattern(4 << 20);

// This process's resident set, which the forked child has before it
// executes the program, and which its ru_maxrss counts: large under the
// sanitizers.
long rss_kib()
{
	const std::string status = read_file("/proc/self/status");
	return std::atol(status.c_str() + status.find("VmRSS:") + 6);
}

std::string larger(std::uint32_t trailer)
{
	return "vantrel-unpack: decompressed more than the " + std::to_string(trailer) +
	       " bytes that the payload's trailer says\n";
}

// Options for the decompressor programs, each of which would turn a good
// payload into a failure, or junk after it into a success.
const std::vector<std::string> caller_options = {
	"GZIP=-t", "XZ_DEFAULTS=--memlimit=1MiB", "XZ_OPT=--single-stream", "ZSTD_CLEVEL=abc", "LZOP=-t", "BZIP2=-s",
};

class unpack_fixtures : public fixtures {
	void make() override
	{
		// For the runs as nobody, who may not reach the build tree (a
		// home directory of mode 0700).
		write_file(in_fixtures("vantrel-unpack"), read_file(VANTREL_UNPACK_PATH), 0755);
		write_file(in_fixtures("unpack"), small_image);
		write_file(in_fixtures("unpack_self"), small_image);
		write_file(in_fixtures("unpack_off_by_one"), unpack_image(with_size(small_stream, small_size + 1)));
		write_file(in_fixtures("unpack_short"), unpack_image(with_size(small_stream, 10)));
		write_file(in_fixtures("unpack_short_xz"), unpack_image(with_size(xz_of(small_kernel), 10)));
		write_file(in_fixtures("unpack_small_xz"), unpack_image(with_size(xz_of(small_kernel), small_size)));
		// Its trailer asks for a dictionary's room of 128 MiB.
		write_file(in_fixtures("unpack_xz_trailer_128_mib"),
			   unpack_image(with_size(xz_of(small_kernel), 128 << 20)));
		write_file(in_fixtures("unpack_nothing"), unpack_image(with_size(zstd_of(""), 0)));
		write_file(in_fixtures("--help"), small_image);
		write_file(in_fixtures("unpack_long"),
			   unpack_image(with_size(zstd_of(chunk_and_a_half), size_of(chunk_and_a_half))));
		write_file(in_fixtures("unpack_big"), unpack_image(gzip_of(big_kernel, 1)));
		write_file(in_fixtures("marked-argument-c0ffee"), unpack_image(gzip_of(big_kernel, 1)));
		// .lzma's header asks for a dictionary of 4 GiB less 64 KiB.
		std::string huge_dictionary = lzma_of(small_kernel);
		put_le32(huge_dictionary, 1, 0xffff0000);
		write_file(in_fixtures("unpack_lzma_huge_dictionary"),
			   unpack_image(with_size(huge_dictionary, small_size)));
		// 4 MiB of zeros, which the trailer says are a few bytes.
		write_file(in_fixtures("unpack_bomb"),
			   unpack_image(with_size(xz_of(std::string(4 << 20, '\0')), small_size)));
		std::string corrupt = zstd_of(small_kernel, true);
		corrupt[corrupt.size() - 1] ^= 1;
		write_file(in_fixtures("unpack_corrupt"), unpack_image(with_size(corrupt, small_size)));
		// A frame header that asks for a dictionary, which zstd reads as
		// "Dictionary mismatch".
		std::string dictionary = small_stream;
		dictionary[4] ^= 1;
		// Its header then says that the frame holds 241 bytes: a trailer
		// as large lets zstd meet the dictionary.
		write_file(in_fixtures("unpack_dictionary"), unpack_image(with_size(dictionary, 1000)));
		write_file(in_fixtures("unpack_unknown"),
			   unpack_image(std::string("MZ\x90\x00\x03\x00\x00\x00\x04\x00", 10)));
		write_file(in_fixtures("unpack_two_bytes"), unpack_image("\x1f\x8b"));
		// An lz4 block of three literals, two of them there: lz4 -d
		// refuses it.
		write_file(in_fixtures("unpack_lz4_ends_in_literals"),
			   unpack_image(with_size(std::string("\x02\x21\x4c\x18\x03\0\0\0\x30\x61\x62", 11), 2)));
		write_file(in_fixtures("appended"), "before\n");
		write_file(in_fixtures("appended_endless"), "before\n");
		for (const char *name : {"unpacked", "unpacked_endless", "unpacked_small"})
			write_file(in_fixtures(name), "");
		// gzip's stream ends in the size, as the build leaves it.
		write_file(in_fixtures("gzip_kernel"), unpack_image(gzip_of(eight_mib, 1)));
	}
};
testing::Environment *const fixtures_made = testing::AddGlobalTestEnvironment(new unpack_fixtures);

class unpack_run : public testing::TestWithParam<run_case> {};

TEST_P(unpack_run, behaves)
{
	check_run(unpack, GetParam());
}

const std::string usage_line = "usage: vantrel-unpack [--no-sandbox] <bzImage>\n";
const std::string unpack_usage = "vantrel-unpack: " + usage_line;

std::string refused(const std::string &why)
{
	return "vantrel-unpack: cannot confine the decoder: " + why + "\n";
}

// vantrel-unpack's runs, most on a zstd payload.
// clang-format off
const run_case unpack_cases[] = {
	{.name = "no_argument", .run = {.argv = {"vantrel-unpack"}}, .err = unpack_usage, .exit_status = 1},
	{.name = "two_arguments", .run = {.argv = {"vantrel-unpack", "@unpack", "@unpack"}}, .err = unpack_usage, .exit_status = 1},
	{.name = "missing_file", .run = {.argv = {"vantrel-unpack", "@no-such-image"}}, .err = "vantrel-unpack: open: No such file or directory\n", .exit_status = 1},
	// Options come first; --help and --version as GNU's standards have them.
	{.name = "help", .run = {.argv = {"vantrel-unpack", "--help"}}, .out = usage_line},
	{.name = "help_after_the_option", .run = {.argv = {"vantrel-unpack", "--no-sandbox", "--help"}}, .out = usage_line},
	{.name = "version", .run = {.argv = {"vantrel-unpack", "--version"}}, .out = "vantrel-unpack " VANTREL_VERSION "\n"},
	{.name = "help_into_a_full_device", .run = {.argv = {"vantrel-unpack", "--help"}, .how = output::dev_full},
	 .err = "vantrel-unpack: write: No space left on device\n", .exit_status = 1},
	{.name = "option_and_two_arguments", .run = {.argv = {"vantrel-unpack", "--no-sandbox", "@unpack", "@unpack"}}, .err = unpack_usage, .exit_status = 1},
	// Any other argument is the image's name, even one that begins with a
	// hyphen; the file named --help is ./--help.
	{.name = "hyphen_name", .run = {.argv = {"vantrel-unpack", "--no-such-option"}}, .err = "vantrel-unpack: open: No such file or directory\n", .exit_status = 1},
	{.name = "file_named_help", .run = {.argv = {"vantrel-unpack", "./--help"}}, .out = small_kernel},
	{.name = "empty_file", .run = {.argv = {"vantrel-unpack", "@empty"}}, .err = "vantrel-unpack: mmap: Invalid argument\n", .exit_status = 1},
	{.name = "kernel", .run = {.argv = {"vantrel-unpack", "@unpack"}}, .out = small_kernel},
	// Nothing is run: no decompressor program is needed, nor looked for.
	{.name = "empty_path", .run = {.argv = {"vantrel-unpack", "@unpack"}, .path = ""}, .out = small_kernel},
	{.name = "callers_decompressor_options_ignored", .run = {.argv = {"vantrel-unpack", "@unpack"}, .env = caller_options}, .out = small_kernel},
	// Ignored, SIGCHLD would have the child reaped unseen.
	{.name = "sigchld_ignored", .run = {.argv = {"vantrel-unpack", "@unpack"}, .sigchld_ignored = true}, .out = small_kernel},
	{.name = "appended_to_a_file", .run = {.argv = {"vantrel-unpack", "@unpack"}, .how = output::file_append, .file = "appended"},
	 .file_after = "before\n" + small_kernel},
	{.name = "size_trailer_off_by_one", .run = {.argv = {"vantrel-unpack", "@unpack_off_by_one"}},
	 .out = small_kernel, .err = "vantrel-unpack: decompressed " + std::to_string(small_size) + " bytes, but the payload's trailer says " + std::to_string(small_size + 1) + "\n", .exit_status = 1},
	{.name = "unknown_format", .run = {.argv = {"vantrel-unpack", "@unpack_unknown"}},
	 .err = "vantrel-unpack: unknown payload format: 4d 5a 90 00 03 00\n", .exit_status = 1},
	{.name = "lz4_block_ends_in_its_literals", .run = {.argv = {"vantrel-unpack", "@unpack_lz4_ends_in_literals"}},
	 .err = "vantrel-unpack: lz4: compressed data is corrupt\n", .exit_status = 1},
	{.name = "unknown_format_of_two_bytes", .run = {.argv = {"vantrel-unpack", "@unpack_two_bytes"}},
	 .err = "vantrel-unpack: unknown payload format: 1f 8b\n", .exit_status = 1},
	{.name = "empty_payload", .run = {.argv = {"vantrel-unpack", "@length_0"}}, .err = "vantrel-unpack: no payload\n", .exit_status = 1},
	{.name = "one_byte_file", .run = {.argv = {"vantrel-unpack", "@one_byte"}}, .err = "vantrel-unpack: no payload\n", .exit_status = 1},
	{.name = "not_a_kernel", .run = {.argv = {"vantrel-unpack", "@not_a_kernel"}},
	 .err = "vantrel-unpack: payload runs past the end of the image\n", .exit_status = 1},
	{.name = "payload_one_byte_past_the_end", .run = {.argv = {"vantrel-unpack", "@one_past_end"}},
	 .err = "vantrel-unpack: payload runs past the end of the image\n", .exit_status = 1},
	{.name = "terminal", .run = {.argv = {"vantrel-unpack", "@unpack"}, .how = output::terminal},
	 .err = "vantrel-unpack: standard output is a terminal; redirect it to a file or a pipe\n", .exit_status = 1},
	{.name = "image_is_stdout", .run = {.argv = {"vantrel-unpack", "@unpack_self"}, .how = output::file_read_write, .file = "unpack_self"},
	 .err = "vantrel-unpack: standard output is the image itself\n", .exit_status = 1, .file_after = small_image},
	{.name = "image_is_stderr", .run = {.argv = {"vantrel-unpack", "@unpack_self"}, .err = errors::file_read_write, .file = "unpack_self"},
	 .exit_status = 1, .file_after = small_image},
	// The decoding child ends quietly with it.
	{.name = "reader_gone", .run = {.argv = {"vantrel-unpack", "@gzip_kernel"}, .how = output::reader_gone},
	 .exit_status = -1, .signal = SIGPIPE},
	{.name = "reader_gone_sigpipe_ignored", .run = {.argv = {"vantrel-unpack", "@gzip_kernel"}, .how = output::reader_gone, .sigpipe_ignored = true},
	 .err = "vantrel-unpack: write: Broken pipe\n", .exit_status = 1},
	{.name = "reader_gone_sigpipe_blocked", .run = {.argv = {"vantrel-unpack", "@gzip_kernel"}, .how = output::reader_gone, .sigpipe_blocked = true},
	 .err = "vantrel-unpack: write: Broken pipe\n", .exit_status = 1},
	{.name = "dev_full", .run = {.argv = {"vantrel-unpack", "@unpack"}, .how = output::dev_full},
	 .err = "vantrel-unpack: write: No space left on device\n", .exit_status = 1},
	{.name = "stdout_closed", .run = {.argv = {"vantrel-unpack", "@unpack"}, .how = output::closed},
	 .err = "vantrel-unpack: write: Bad file descriptor\n", .exit_status = 1},
	// The image takes descriptor 0, and the channel would take 1.
	{.name = "stdin_and_stdout_closed", .run = {.argv = {"vantrel-unpack", "@unpack"}, .how = output::closed, .stdin_closed = true},
	 .err = "vantrel-unpack: write: Bad file descriptor\n", .exit_status = 1},
	// Nothing past the trailer's count is written, whatever the output: no
	// payload decompresses past its trailer. zstd, which decodes in place
	// into memory of the trailer's size, writes the blocks that fit there,
	// none here; xz writes up to the trailer's count.
	{.name = "kernel_larger_than_its_trailer", .run = {.argv = {"vantrel-unpack", "@unpack_short"}},
	 .err = larger(10), .exit_status = 1},
	{.name = "xz_kernel_larger_than_its_trailer", .run = {.argv = {"vantrel-unpack", "@unpack_short_xz"}},
	 .out = small_kernel.substr(0, 10), .err = larger(10), .exit_status = 1},
	{.name = "endless_kernel_into_a_pipe", .run = {.argv = {"vantrel-unpack", "@unpack_bomb"}},
	 .out = std::string(small_size, '\0'), .err = larger(small_size), .exit_status = 1},
	{.name = "endless_kernel_into_a_file", .run = {.argv = {"vantrel-unpack", "@unpack_bomb"}, .how = output::file_append, .file = "appended_endless"},
	 .err = larger(small_size), .exit_status = 1, .file_after = "before\n" + std::string(small_size, '\0')},
	{.name = "endless_kernel_into_a_file_read_write", .run = {.argv = {"vantrel-unpack", "@unpack_bomb"}, .how = output::file_read_write, .file = "unpacked_endless"},
	 .err = larger(small_size), .exit_status = 1, .file_after = std::string(small_size, '\0')},
	{.name = "endless_kernel_into_a_socket", .run = {.argv = {"vantrel-unpack", "@unpack_bomb"}, .how = output::nonblocking_append_socket},
	 .out = std::string(small_size, '\0'), .err = larger(small_size), .exit_status = 1},
	// The image then takes descriptor 0.
	{.name = "stdin_closed", .run = {.argv = {"vantrel-unpack", "@unpack"}, .stdin_closed = true}, .out = small_kernel},
	{.name = "kernel_into_a_file", .run = {.argv = {"vantrel-unpack", "@unpack"}, .how = output::file_read_write, .file = "unpacked"},
	 .file_after = small_kernel},
	// The caller's own limit is the caller's: it ends vantrel-unpack as it
	// would end vantrel.
	{.name = "file_size_limit_of_the_callers", .run = {.argv = {"vantrel-unpack", "@unpack"}, .how = output::file_read_write, .setup = child::small_file_size, .file = "unpacked_small"},
	 .exit_status = -1, .signal = SIGXFSZ, .file_after = small_kernel.substr(0, 16)},
	// A non-blocking stream socket takes part of a write when it is
	// nearly full.
	{.name = "nonblocking_socket_opened_to_append", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .how = output::nonblocking_append_socket},
	 .out = chunk_and_a_half},
	// Messages larger than the socket takes fail whole: smaller ones go through.
	{.name = "datagram_socket", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .how = output::datagram_socket},
	 .out = chunk_and_a_half},
	{.name = "nonblocking_pipe_read_late", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .how = output::nonblocking_pipe},
	 .out = chunk_and_a_half},
	{.name = "pipe_widened_to_a_chunk", .run = {.argv = {"vantrel-unpack", "@unpack_long"}},
	 .out = chunk_and_a_half, .pipe_size_after = int{chunk}},
	// The decoder's report is the run's, whatever the caller did with SIGPIPE.
	{.name = "corrupt_stream", .run = {.argv = {"vantrel-unpack", "@unpack_corrupt"}},
	 .err = "vantrel-unpack: zstd: Restored data doesn't match checksum\n", .exit_status = 1},
	// The project's own text where zstd's would mislead.
	{.name = "zstd_dictionary_asked_for", .run = {.argv = {"vantrel-unpack", "@unpack_dictionary"}},
	 .err = "vantrel-unpack: zstd: compressed data is corrupt\n", .exit_status = 1},
	{.name = "corrupt_stream_sigpipe_ignored", .run = {.argv = {"vantrel-unpack", "@unpack_corrupt"}, .sigpipe_ignored = true},
	 .err = "vantrel-unpack: zstd: Restored data doesn't match checksum\n", .exit_status = 1},
	{.name = "corrupt_stream_sigpipe_blocked", .run = {.argv = {"vantrel-unpack", "@unpack_corrupt"}, .sigpipe_blocked = true},
	 .err = "vantrel-unpack: zstd: Restored data doesn't match checksum\n", .exit_status = 1},
	// While it decodes, the child can only read, write and exit, and holds
	// nothing but its pipe; under a filter already in place, its own filter
	// of the same calls is added to it.
	{.name = "decoder_in_strict_mode", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .watch_decoder = true},
	 .out = big_kernel, .decoder_seccomp = "1", .decoder_filters = "0"},
	{.name = "decoder_under_a_filter_already_in_place", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .setup = child::filter_in_place, .watch_decoder = true},
	 .out = big_kernel, .decoder_seccomp = "2", .decoder_filters = "2"},
	// 10 s, and 1 s for each MiB of the stream and of the kernel.
	{.name = "decoder_cpu_time_bound", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .watch_decoder = true},
	 .out = big_kernel, .decoder_cpu_limit = "14"},
	// Under a filter that stands in the way: confined all the same, or
	// refused with nothing written.
	{.name = "engine_profile", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .setup = child::engine_profile, .watch_decoder = true},
	 .out = big_kernel, .decoder_seccomp = "2", .decoder_filters = "2"},
	{.name = "seccomp_refused", .run = {.argv = {"vantrel-unpack", "@unpack"}, .setup = child::seccomp_refused},
	 .err = refused("Operation not permitted"), .exit_status = 1},
	{.name = "seccomp_missing", .run = {.argv = {"vantrel-unpack", "@unpack"}, .setup = child::seccomp_missing},
	 .err = refused("Function not implemented"), .exit_status = 1},
	{.name = "seccomp_faked", .run = {.argv = {"vantrel-unpack", "@unpack"}, .setup = child::seccomp_faked},
	 .err = refused("it has no filter of its own"), .exit_status = 1},
	{.name = "seccomp_faked_kernel_of_no_bytes", .run = {.argv = {"vantrel-unpack", "@unpack_nothing"}, .setup = child::seccomp_faked},
	 .err = refused("it has no filter of its own"), .exit_status = 1},
	{.name = "kernel_of_no_bytes", .run = {.argv = {"vantrel-unpack", "@unpack_nothing"}}},
	// Root may set its filter without no_new_privs; nobody may not.
	{.name = "no_new_privs_refused_as_root", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .setup = child::no_new_privs_refused, .watch_decoder = true},
	 .out = big_kernel, .decoder_seccomp = "2", .decoder_filters = "2"},
	{.name = "no_new_privs_refused_as_nobody", .run = {.argv = {"vantrel-unpack", "@unpack"}, .setup = child::no_new_privs_refused_nobody},
	 .err = refused("Permission denied"), .exit_status = 1},
	{.name = "filter_without_no_new_privs_as_nobody", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .setup = child::filter_as_root_then_nobody, .watch_decoder = true},
	 .out = big_kernel, .decoder_seccomp = "2", .decoder_filters = "2"},
	// What the option gives up: the child decodes unconfined.
	{.name = "no_sandbox", .run = {.argv = {"vantrel-unpack", "--no-sandbox", "@unpack_big"}, .setup = child::seccomp_refused, .watch_decoder = true},
	 .out = big_kernel, .decoder_seccomp = "2", .decoder_filters = "1"},
	// Nothing of the caller's is in the child's memory while it decodes.
	{.name = "caller_not_in_decoder_memory", .run = {.argv = {"vantrel-unpack", "@marked-argument-c0ffee"}, .env = marked_environment, .read_decoder_memory = true},
	 .out = big_kernel},
	// Each part of a list of paths, which the C library copies one by one.
	{.name = "library_path_parts_not_in_decoder_memory", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .env = {"LD_LIBRARY_PATH=/usr/lib:/marked-library-path-c0ffee"}, .read_decoder_memory = true},
	 .out = big_kernel},
	// Larger than the wipe's room for its strings: taken part by part.
	{.name = "variable_larger_than_the_wipes_room", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .env = {"VANTREL_LARGE=" + std::string(70000, 'x') + ":marked-variable-c0ffee"}, .read_decoder_memory = true},
	 .out = big_kernel},
	// Signals as the caller left them: under nohup, a hangup ends neither.
	{.name = "nohup_hangup", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .sighup_ignored = true, .hangup = true},
	 .out = big_kernel},
	// A child stopped mid-stream ends the run within the bound; a run
	// stopped whole for longer than the bound, and continued, completes.
	{.name = "decoder_stopped", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .stop_decoder = true},
	 .out = big_kernel, .out_written = written::prefix, .err = "vantrel-unpack: gzip: decoder made no progress for 30 s\n", .exit_status = 1},
	{.name = "stopped_and_continued", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .stop_run_for = 32},
	 .out = big_kernel},
	// Setup steps that fail name themselves.
	// The caller's strings cannot be wiped unseen: a confined child that
	// cannot read /proc/self ends the run, an unconfined one goes on.
	{.name = "proc_self_unreadable", .run = {.argv = {"vantrel-unpack", "@unpack"}, .setup = child::proc_unreadable},
	 .err = "vantrel-unpack: zstd: decoder setup: /proc/self: Permission denied\n", .exit_status = 1},
	{.name = "proc_self_unreadable_without_the_sandbox", .run = {.argv = {"vantrel-unpack", "--no-sandbox", "@unpack"}, .setup = child::proc_unreadable},
	 .out = small_kernel},
	{.name = "no_close_range", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .setup = child::no_close_range, .watch_decoder = true},
	 .out = big_kernel, .decoder_seccomp = "2", .decoder_filters = "2"},
	{.name = "no_death_signal", .run = {.argv = {"vantrel-unpack", "@unpack"}, .setup = child::no_death_signal},
	 .err = "vantrel-unpack: zstd: decoder setup: prctl: Invalid argument\n", .exit_status = 1},
	{.name = "memory_refused", .run = {.argv = {"vantrel-unpack", "@unpack_xz_trailer_128_mib"}, .setup = child::small_address_space},
	 .err = "vantrel-unpack: xz: mmap of 135266305 bytes for the decoder: Cannot allocate memory\n", .exit_status = 1},
	// The dictionary is reserved at the kernel's size, not at its header's.
	{.name = "lzma_dictionary_of_4_gib_in_64_mib", .run = {.argv = {"vantrel-unpack", "@unpack_lzma_huge_dictionary"}, .setup = child::small_address_space},
	 .out = small_kernel},
	{.name = "stdout_flags_unreadable", .run = {.argv = {"vantrel-unpack", "@unpack"}, .setup = child::flags_unreadable},
	 .err = "vantrel-unpack: fcntl: Input/output error\n", .exit_status = 1},
	// The channel's faults each end the run, reported.
	{.name = "channel_ends_early", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .setup = child::channel_ends_early},
	 .err = "vantrel-unpack: gzip: the decoder's channel ended early\n", .exit_status = 1},
	{.name = "channel_reset", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .setup = child::channel_reset},
	 .err = "vantrel-unpack: gzip: the decoder's channel ended early\n", .exit_status = 1},
	{.name = "channel_broken", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .setup = child::channel_broken},
	 .out = big_kernel, .out_written = written::prefix, .err = "vantrel-unpack: gzip: the decoder's channel ended early\n", .exit_status = 1},
	{.name = "channel_interrupted", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .setup = child::channel_interrupted},
	 .err = "vantrel-unpack: read: Interrupted system call\n", .exit_status = 1},
	// A child that ends before its stream does is never a success.
	{.name = "decoder_killed", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .kill_decoder = true},
	 .out = big_kernel, .out_written = written::prefix, .err = "vantrel-unpack: gzip: decoder killed by signal 9 (Killed)\n", .exit_status = 1},
	// However vantrel-unpack ends, its child ends with it.
	{.name = "killed_by_sigterm", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .kill_signal = SIGTERM},
	 .out = big_kernel, .out_written = written::prefix, .exit_status = -1, .signal = SIGTERM},
	{.name = "killed_by_sigint", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .kill_signal = SIGINT},
	 .out = big_kernel, .out_written = written::prefix, .exit_status = -1, .signal = SIGINT},
	{.name = "killed_by_sighup", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .kill_signal = SIGHUP},
	 .out = big_kernel, .out_written = written::prefix, .exit_status = -1, .signal = SIGHUP},
	{.name = "killed_by_sigkill", .run = {.argv = {"vantrel-unpack", "@unpack_big"}, .kill_signal = SIGKILL},
	 .out = big_kernel, .out_written = written::prefix, .exit_status = -1, .signal = SIGKILL},
	{.name = "loop_device_on_a_loop_device_over_the_image_is_stdout_without_sys", .run = {.argv = {"vantrel-unpack", "@unpack_self"}, .how = output::stacked_loop_device, .setup = child::no_sys, .file = "unpack_self"},
	 .err = "vantrel-unpack: standard output may be the image itself: its loop devices cannot be followed\n", .exit_status = 1, .file_after = small_image},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(runs, unpack_run, testing::ValuesIn(unpack_cases),
			 [](const auto &row) { return std::string(row.param.name); });

// A decoder taken over by a crafted stream breaks its word with the parent:
// a stand-in for the child does what it might, and the parent, the real
// one, ends the run with its report.
class stand_in_run : public testing::TestWithParam<run_case> {};

TEST_P(stand_in_run, is_reported)
{
	check_run(VANTREL_STAND_IN_PATH, GetParam());
}

std::vector<std::string> stand_in(const char *fault)
{
	return {std::string("VANTREL_STAND_IN=") + fault};
}

// clang-format off
const run_case stand_in_cases[] = {
	{.name = "half_count_after_the_kernel", .run = {.argv = {"vantrel-unpack", "--no-sandbox", "@unpack"}, .env = stand_in("half_count")},
	 .out = std::string(small_size, 'k'), .err = "vantrel-unpack: zstd: decoder's word ended after 4 of its 8 bytes\n", .exit_status = 1},
	{.name = "count_past_its_slot", .run = {.argv = {"vantrel-unpack", "--no-sandbox", "@unpack"}, .env = stand_in("count_past_its_slot")},
	 .err = "vantrel-unpack: zstd: decoder handed over 1048577 bytes in a slot of 1048576\n", .exit_status = 1},
	{.name = "setup_report_after_a_count", .run = {.argv = {"vantrel-unpack", "--no-sandbox", "@unpack"}, .env = stand_in("report_after_a_count")},
	 .out = std::string(small_size, 'k'), .err = "vantrel-unpack: zstd: decoder handed over 9223372036854775808 bytes in a slot of 1048576\n", .exit_status = 1},
	// zstd's statuses are zstd's only.
	{.name = "xz_status_of_zstds", .run = {.argv = {"vantrel-unpack", "--no-sandbox", "@unpack_small_xz"}, .env = stand_in("status_98")},
	 .err = "vantrel-unpack: xz: the decoder ended with status 98\n", .exit_status = 1},
	{.name = "spins", .run = {.argv = {"vantrel-unpack", "--no-sandbox", "@unpack"}, .env = stand_in("spins")},
	 .err = "vantrel-unpack: zstd: decoder took more than its 1 s of CPU time\n", .exit_status = 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(faults, stand_in_run, testing::ValuesIn(stand_in_cases),
			 [](const auto &row) { return std::string(row.param.name); });

// Streams crafted as an attacker or a broken build would make them, in each
// format: what comes out, and the one report.
enum class craft {
	whole,		      // as the build makes it
	bomb,		      // 32 MiB of zeros, which the trailer says are 1000 bytes
	one_short,	      // a trailer one less than the kernel
	truncated,	      // cut in half, the trailer as it was
	bad_checksum,	      // the format's own check of the data, one bit off
	huge_window,	      // a dictionary of 4 GiB, or a zstd window of 2^31
	huge_window_bomb,     // the same over the bomb, under its trailer
	small_window,	      // a zstd window of 512 KiB over 256 MiB of zeros, under their size
	small_window_endless, // the same under a trailer of 4 GiB - 1
	last_block_cut,	      // lz4's block 2 bytes short, under the size its part decodes to
	skippable_frames,     // lz4's sixteen skippable frames before the block
	incompressible,	      // an lz4 block of 8 MiB of noise, larger than what it decodes to
	empty_member_first,   // gzip's empty member before the kernel's
	empty_then_zeros,     // gzip's empty member, then zeros
	streams,	      // xz: 32 MiB, 64 MiB, --x86 32 MiB, --delta 8 MiB, 64 MiB
	small_blocks,	      // 10 MiB in lz4 blocks of 3 MiB, or lzo ones of 96 KiB: each third fits no more
	junk_after,	      // zeros, then bytes that are no stream
	window_of_1_kib,      // zstd's window of 1 KiB, no content size, cut in half: decoded as a stream
	footer_index_size,    // xz's footer says the index is 4 bytes larger, its CRC-32 made anew
	footer_check,	      // xz's footer names no check, its CRC-32 made anew
	unknown_check,	      // xz's stream flags name check 2, which liblzma does not know
	bad_header,	      // lzop's header checksum one bit off
	block_size_0,	      // bzip2's "BZh0": no block size
};

// What comes out besides the report.
enum class comes_out {
	whole,		   // the kernel, all of it
	up_to_the_trailer, // the first bytes of it, as many as the trailer says
	prefix,		   // a first part of it, no more than the trailer says
	zeros,		   // small_window_kernel zeros, which the test holds none of
};

struct crafted_case {
	const char *name;
	codec format;
	craft how;
	comes_out out;
	std::string err = {}; // empty: the run succeeds
	long rss_mib = 64;    // above what the run inherits
};

void PrintTo(const crafted_case &c, std::ostream *os)
{
	*os << c.name;
}

// The compressed stream of `kernel`, in `format`.
std::string compressed(codec format, std::string_view kernel)
{
	switch (format) {
	case codec::zstd:
		return zstd_of(kernel);
	case codec::xz:
		return xz_of(kernel);
	case codec::lzma:
		return lzma_of(kernel);
	case codec::gzip:
		return gzip_of(kernel);
	case codec::bzip2:
		return bzip2_of(kernel);
	case codec::lz4:
		return lz4_of(kernel);
	case codec::lzo:
		return lzop_of(kernel);
	}
	return {};
}

// An xz stream whose one block's LZMA2 filter asks for a dictionary of 4 GiB
// less one byte, its header's CRC-32 made anew.
void ask_for_a_huge_dictionary(std::string &xz)
{
	auto *const header = reinterpret_cast<unsigned char *>(xz.data() + 12);
	const std::size_t size = (header[0] + 1u) * 4;
	std::size_t at = 2;
	// Compressed and uncompressed sizes, as variable-length integers.
	for (int flag : {0x40, 0x80})
		if (header[1] & flag)
			while (header[at++] & 0x80)
				;
	// The BCJ filter before LZMA2, with no properties.
	if (header[at] == 0x04 && header[at + 1] == 0)
		at += 2;
	if (header[at] == 0x21 && header[at + 1] == 1)
		header[at + 2] = 40;
	const auto crc = static_cast<std::uint32_t>(crc32(0, header, static_cast<uInt>(size - 4)));
	put_le32(xz, 12 + size - 4, crc);
}

// The stream of a huge window over `kernel`, in `format`.
std::string with_a_huge_window(codec format, std::string_view kernel)
{
	std::string stream;
	switch (format) {
	case codec::xz:
		stream = xz_of(kernel);
		ask_for_a_huge_dictionary(stream);
		break;
	case codec::lzma:
		stream = lzma_of(kernel);
		put_le32(stream, 1, 0xffff0000);
		break;
	case codec::zstd:
		// No content size, so that the window descriptor is there:
		// exponent 21, a window of 2^31.
		stream = zstd_of(kernel, true, false);
		stream[5] = static_cast<char>(21 << 3);
		break;
	default:
		break;
	}
	return stream;
}

// Of zeros, larger than all that the test holds, which the decoding child
// inherits: it shows what the child takes of its own.
constexpr std::uint32_t small_window_kernel = 256 << 20;

// The kernel that a crafted stream holds, but for the small window's.
std::string kernel_of(craft how)
{
	switch (how) {
	case craft::bomb:
	case craft::huge_window_bomb:
		return std::string(32 << 20, '\0');
	case craft::incompressible:
		return noise(8 << 20);
	case craft::small_blocks:
		return pattern(10 << 20);
	case craft::empty_then_zeros:
	case craft::small_window:
	case craft::small_window_endless:
		return {};
	default:
		return pattern(100000);
	}
}

struct crafted_payload {
	std::string payload;
	std::uint32_t trailer;
};

crafted_payload craft_payload(const crafted_case &c, const std::string &kernel)
{
	std::string stream;
	std::uint32_t trailer = size_of(kernel);
	switch (c.how) {
	case craft::whole:
	case craft::one_short:
	case craft::truncated:
	case craft::bad_checksum:
	case craft::bomb:
	case craft::skippable_frames:
	case craft::incompressible:
	case craft::junk_after:
	case craft::footer_index_size:
	case craft::footer_check:
	case craft::unknown_check:
	case craft::block_size_0:
		stream = compressed(c.format, kernel);
		break;
	case craft::small_blocks:
	case craft::bad_header:
		stream = c.format == codec::lz4 ? lz4_of(kernel, 3 << 20) : lzop_stored(kernel, 96 << 10);
		break;
	case craft::window_of_1_kib:
		stream = zstd_of(kernel, true, false, 10);
		break;
	case craft::huge_window:
	case craft::huge_window_bomb:
		stream = with_a_huge_window(c.format, kernel);
		break;
	case craft::small_window:
	case craft::small_window_endless:
		stream = zstd_zeros(small_window_kernel);
		trailer = small_window_kernel;
		break;
	case craft::last_block_cut:
		break;
	case craft::empty_member_first:
		stream = gzip_of("") + gzip_of(kernel);
		break;
	case craft::empty_then_zeros:
		stream = gzip_of("") + std::string(8, '\0');
		break;
	case craft::streams: {
		const std::size_t part = kernel.size() / 5;
		const std::string_view k(kernel);
		stream = xz_of(k.substr(0, part), 32 << 20, LZMA_VLI_UNKNOWN) +
			 xz_of(k.substr(part, part), 64 << 20, LZMA_VLI_UNKNOWN) +
			 xz_of(k.substr(2 * part, part), 32 << 20, LZMA_FILTER_X86) +
			 xz_of(k.substr(3 * part, part), 8 << 20, LZMA_FILTER_DELTA) +
			 xz_of(k.substr(4 * part), 64 << 20, LZMA_VLI_UNKNOWN);
		break;
	}
	}
	switch (c.how) {
	case craft::bomb:
	case craft::huge_window_bomb:
		trailer = 1000;
		break;
	case craft::one_short:
		trailer--;
		break;
	case craft::truncated:
	case craft::window_of_1_kib:
		stream.resize(stream.size() / 2);
		break;
	case craft::junk_after:
		stream += std::string(4, '\0') + "junk after the stream";
		break;
	case craft::footer_index_size:
	case craft::footer_check: {
		// The footer: CRC-32, backward size, stream flags, "YZ".
		const std::size_t footer = stream.size() - 12;
		if (c.how == craft::footer_index_size)
			stream[footer + 4] = static_cast<char>(stream[footer + 4] + 1);
		else
			stream[footer + 9] = 0;
		put_le32(stream, footer,
			 static_cast<std::uint32_t>(
				 crc32(0, reinterpret_cast<const Bytef *>(stream.data() + footer + 4), 6)));
		break;
	}
	case craft::unknown_check:
		stream[7] = 2;
		put_le32(stream, 8,
			 static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(stream.data() + 6), 2)));
		break;
	case craft::bad_header:
		stream[34] ^= 1;
		break;
	case craft::block_size_0:
		stream[3] = '0';
		break;
	case craft::bad_checksum:
		// gzip's CRC-32 comes before its size; xz's before the index,
		// whose size the stream's footer gives; bzip2's before up to 7
		// bits of padding; zstd's last.
		if (c.format == codec::lzo) {
			// lzop's header from standard input is 38 bytes; the first
			// block's two sizes, then its data's checksum, follow.
			stream[38 + 8] ^= 1;
		} else if (c.format == codec::xz) {
			const std::size_t index = (static_cast<unsigned char>(stream[stream.size() - 8]) + 1u) * 4;
			stream[stream.size() - 12 - index - 4] ^= 1;
		} else {
			stream[stream.size() - (c.format == codec::gzip ? 8 : c.format == codec::bzip2 ? 2 : 1)] ^= 1;
		}
		break;
	case craft::small_window_endless:
		trailer = UINT32_MAX;
		break;
	case craft::last_block_cut: {
		// Its last literals cut short: the size is what a decoder that
		// takes a block ending early makes of it.
		const std::string whole = lz4_of(kernel);
		stream = whole.substr(0, whole.size() - 2);
		put_le32(stream, 4, static_cast<std::uint32_t>(stream.size() - 8));
		std::string part(kernel.size(), '\0');
		trailer = static_cast<std::uint32_t>(
			LZ4_decompress_safe_partial(stream.data() + 8, part.data(), static_cast<int>(stream.size() - 8),
						    static_cast<int>(part.size()), static_cast<int>(part.size())));
		break;
	}
	case craft::skippable_frames: {
		std::string frames;
		for (std::uint32_t magic = 0x184d2a50; magic <= 0x184d2a5f; magic++) {
			std::string frame(11, 'x');
			put_le32(frame, 0, magic);
			put_le32(frame, 4, 3);
			frames += frame;
		}
		stream.insert(4, frames);
		break;
	}
	default:
		break;
	}
	// gzip's stream ends in the size of its own.
	return {c.format == codec::gzip ? stream : with_size(stream, trailer), trailer};
}

class crafted_stream : public testing::TestWithParam<crafted_case> {};

TEST_P(crafted_stream, is_decoded_or_refused_within_bounds)
{
	const crafted_case &c = GetParam();
	if (c.format == codec::lzo) {
		static const std::string no_lzop = why_no_lzop();
		if (!no_lzop.empty())
			GTEST_SKIP() << no_lzop;
	}
	const std::string kernel = kernel_of(c.how);
	const crafted_payload crafted = craft_payload(c, kernel);
	const std::string path = in_fixtures(std::string("crafted_") + c.name);
	write_file(path, unpack_image(crafted.payload));
	const long inherited_kib = rss_kib();
	const run_result r = start({.argv = {"vantrel-unpack", path}, .program = unpack});
	unlink(path.c_str());
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : 1);
	switch (c.out) {
	case comes_out::whole:
		EXPECT_EQ(r.out_bytes, kernel.size());
		EXPECT_TRUE(r.out == kernel) << "standard output differs from the kernel";
		break;
	case comes_out::up_to_the_trailer:
		EXPECT_EQ(r.out_bytes, crafted.trailer);
		EXPECT_TRUE(r.out == kernel.substr(0, crafted.trailer)) << "standard output differs from the kernel";
		break;
	case comes_out::prefix:
		EXPECT_LE(r.out_bytes, crafted.trailer);
		EXPECT_TRUE(std::string_view(kernel).starts_with(r.out)) << "standard output is no part of the kernel";
		break;
	case comes_out::zeros:
		EXPECT_EQ(r.out_bytes, small_window_kernel);
		EXPECT_EQ(r.out.find_first_not_of('\0'), std::string::npos) << "standard output is not all zeros";
		break;
	}
	// The decoding child's peak included: no dictionary or window taken
	// at its word, none larger than the kernel.
	EXPECT_LT(r.max_rss_kib, inherited_kib + (c.rss_mib << 10));
}

// A 32-bit libzstd refuses a window past 1 GiB, whether it is needed or not.
const std::string zstd_window_refused =
	sizeof(void *) == 4 ? "vantrel-unpack: zstd: Frame requires too much memory for decoding\n" : "";
const std::string corrupt_lz4 = "vantrel-unpack: lz4: compressed data is corrupt\n";

// clang-format off
const crafted_case crafted_cases[] = {
	{"zstd", codec::zstd, craft::whole, comes_out::whole},
	{"zstd_bomb", codec::zstd, craft::bomb, comes_out::prefix, larger(1000)},
	{"zstd_one_short", codec::zstd, craft::one_short, comes_out::prefix, larger(99999)},
	{"zstd_truncated", codec::zstd, craft::truncated, comes_out::prefix, "vantrel-unpack: zstd: compressed data ends early\n"},
	{"zstd_bad_checksum", codec::zstd, craft::bad_checksum, comes_out::prefix, "vantrel-unpack: zstd: Restored data doesn't match checksum\n"},
	{"zstd_window_of_2_gib", codec::zstd, craft::huge_window, zstd_window_refused.empty() ? comes_out::whole : comes_out::prefix, zstd_window_refused},
	{"zstd_window_of_2_gib_bomb", codec::zstd, craft::huge_window_bomb, comes_out::prefix, zstd_window_refused.empty() ? larger(1000) : zstd_window_refused},
	// Decoded as a stream within its window, not into memory of the
	// trailer's size: no more than zstd itself takes, and 16 MiB.
	{"zstd_small_window", codec::zstd, craft::small_window, comes_out::zeros, "", 16},
	{"zstd_small_window_under_a_trailer_of_4_gib", codec::zstd, craft::small_window_endless, comes_out::zeros,
	 "vantrel-unpack: decompressed 268435456 bytes, but the payload's trailer says 4294967295\n", 16},
	{"zstd_small_window_truncated", codec::zstd, craft::window_of_1_kib, comes_out::prefix, "vantrel-unpack: zstd: compressed data ends early\n"},
	{"zstd_junk_after", codec::zstd, craft::junk_after, comes_out::prefix, "vantrel-unpack: zstd: not in the format its magic bytes say\n"},
	{"xz", codec::xz, craft::whole, comes_out::whole},
	{"xz_bomb", codec::xz, craft::bomb, comes_out::up_to_the_trailer, larger(1000)},
	{"xz_one_short", codec::xz, craft::one_short, comes_out::up_to_the_trailer, larger(99999)},
	{"xz_truncated", codec::xz, craft::truncated, comes_out::prefix, "vantrel-unpack: xz: compressed data ends early\n"},
	{"xz_bad_checksum", codec::xz, craft::bad_checksum, comes_out::prefix, "vantrel-unpack: xz: compressed data is corrupt\n"},
	{"xz_dictionary_of_4_gib", codec::xz, craft::huge_window, comes_out::whole},
	{"xz_dictionary_of_4_gib_bomb", codec::xz, craft::huge_window_bomb, comes_out::up_to_the_trailer, larger(1000)},
	{"xz_streams_of_other_dictionaries_and_filters", codec::xz, craft::streams, comes_out::whole},
	// After the first stream, what is no stream is corrupt data.
	{"xz_junk_after", codec::xz, craft::junk_after, comes_out::prefix, "vantrel-unpack: xz: compressed data is corrupt\n"},
	{"xz_footer_index_size_wrong", codec::xz, craft::footer_index_size, comes_out::prefix, "vantrel-unpack: xz: compressed data is corrupt\n"},
	{"xz_footer_check_differs", codec::xz, craft::footer_check, comes_out::prefix, "vantrel-unpack: xz: compressed data is corrupt\n"},
	{"xz_unknown_check", codec::xz, craft::unknown_check, comes_out::prefix, "vantrel-unpack: xz: uses options that are not supported\n"},
	{"lzma", codec::lzma, craft::whole, comes_out::whole},
	{"lzma_bomb", codec::lzma, craft::bomb, comes_out::up_to_the_trailer, larger(1000)},
	{"lzma_one_short", codec::lzma, craft::one_short, comes_out::up_to_the_trailer, larger(99999)},
	{"lzma_truncated", codec::lzma, craft::truncated, comes_out::prefix, "vantrel-unpack: lzma: compressed data ends early\n"},
	{"lzma_dictionary_of_4_gib", codec::lzma, craft::huge_window, comes_out::whole},
	{"lzma_dictionary_of_4_gib_bomb", codec::lzma, craft::huge_window_bomb, comes_out::up_to_the_trailer, larger(1000)},
	{"gzip", codec::gzip, craft::whole, comes_out::whole},
	{"gzip_truncated", codec::gzip, craft::truncated, comes_out::prefix, "vantrel-unpack: gzip: compressed data ends early\n"},
	{"gzip_bad_checksum", codec::gzip, craft::bad_checksum, comes_out::prefix, "vantrel-unpack: gzip: compressed data is corrupt\n"},
	// As gzip -d takes them.
	{"gzip_empty_member_first", codec::gzip, craft::empty_member_first, comes_out::whole},
	{"gzip_empty_member_then_zeros", codec::gzip, craft::empty_then_zeros, comes_out::whole},
	{"gzip_junk_after_zeros", codec::gzip, craft::junk_after, comes_out::prefix, "vantrel-unpack: gzip: data after the compressed stream\n"},
	{"bzip2", codec::bzip2, craft::whole, comes_out::whole},
	{"bzip2_bomb", codec::bzip2, craft::bomb, comes_out::up_to_the_trailer, larger(1000)},
	{"bzip2_one_short", codec::bzip2, craft::one_short, comes_out::up_to_the_trailer, larger(99999)},
	{"bzip2_truncated", codec::bzip2, craft::truncated, comes_out::prefix, "vantrel-unpack: bzip2: compressed data ends early\n"},
	{"bzip2_bad_checksum", codec::bzip2, craft::bad_checksum, comes_out::prefix, "vantrel-unpack: bzip2: compressed data is corrupt\n"},
	{"bzip2_block_size_of_0", codec::bzip2, craft::block_size_0, comes_out::prefix, "vantrel-unpack: bzip2: not in the format its magic bytes say\n"},
	{"lz4", codec::lz4, craft::whole, comes_out::whole},
	{"lz4_bomb", codec::lz4, craft::bomb, comes_out::up_to_the_trailer, larger(1000)},
	{"lz4_one_short", codec::lz4, craft::one_short, comes_out::up_to_the_trailer, larger(99999)},
	{"lz4_truncated", codec::lz4, craft::truncated, comes_out::prefix, "vantrel-unpack: lz4: compressed data ends early\n"},
	// As lz4 -d refuses it, whatever the trailer says.
	{"lz4_last_block_cut_short", codec::lz4, craft::last_block_cut, comes_out::prefix, corrupt_lz4},
	{"lz4_skippable_frames", codec::lz4, craft::skippable_frames, comes_out::whole},
	{"lz4_incompressible_block", codec::lz4, craft::incompressible, comes_out::whole},
	{"lz4_blocks_of_3_mib", codec::lz4, craft::small_blocks, comes_out::whole},
	{"lzo", codec::lzo, craft::whole, comes_out::whole},
	{"lzo_bomb", codec::lzo, craft::bomb, comes_out::up_to_the_trailer, larger(1000)},
	{"lzo_one_short", codec::lzo, craft::one_short, comes_out::up_to_the_trailer, larger(99999)},
	{"lzo_truncated", codec::lzo, craft::truncated, comes_out::prefix, "vantrel-unpack: lzo: compressed data ends early\n"},
	{"lzo_bad_checksum", codec::lzo, craft::bad_checksum, comes_out::prefix, "vantrel-unpack: lzo: checksum does not match\n"},
	{"lzo_blocks_of_96_kib", codec::lzo, craft::small_blocks, comes_out::whole},
	{"lzo_bad_header", codec::lzo, craft::bad_header, comes_out::prefix, "vantrel-unpack: lzo: header checksum does not match\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(formats, crafted_stream, testing::ValuesIn(crafted_cases),
			 [](const auto &row) { return std::string(row.param.name); });

// The image changed under the child that reads it. Its stream is stored, not
// compressed, so that the child reads the image as the kernel goes out, and
// a page cut away ends it by SIGBUS.
class image_changed_while_decoded : public testing::TestWithParam<image_change_case> {};

TEST_P(image_changed_while_decoded, is_reported)
{
	const std::string kernel = noise(8 << 20);
	const std::string path = in_fixtures("changed");
	write_file(path, unpack_image(gzip_of(kernel, 0)));

	const run_result r = start({.argv = {"vantrel-unpack", path},
				    .program = unpack,
				    .image_change = GetParam().how,
				    .change_after = chunk,
				    .cut_to = GetParam().cut_to});
	EXPECT_EQ(r.err, GetParam().how == change::cut ? "vantrel-unpack: image shrank or could not be read\n"
						       : "vantrel-unpack: image changed while it was read\n");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_TRUE(r.out.substr(0, chunk) == kernel.substr(0, chunk))
		<< "the first MiB, read before the change, differs";
}

const image_change_case decoded_image_changes[] = {
	{"rewritten_in_place", change::rewritten_in_place},
	{"cut", change::cut, 0x1000 + 4 * chunk},
};

INSTANTIATE_TEST_SUITE_P(changes, image_changed_while_decoded, testing::ValuesIn(decoded_image_changes),
			 [](const auto &row) { return std::string(row.param.name); });

// A kernel of some MiB into a pipe read as it comes and into one read late,
// which is found full. Not a row of the table, whose rows the test keeps
// copies of: the memory that the runs inherit stays small.
class unpack_gzip_kernel : public testing::TestWithParam<output> {};

TEST_P(unpack_gzip_kernel, is_written_whole)
{
	const run_result r = start({.argv = {"vantrel-unpack", "@gzip_kernel"}, .program = unpack, .how = GetParam()});
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out_bytes, eight_mib.size());
	EXPECT_TRUE(r.out == eight_mib) << "standard output differs from the kernel";
}

INSTANTIATE_TEST_SUITE_P(outputs, unpack_gzip_kernel, testing::Values(output::pipe, output::nonblocking_pipe),
			 [](const auto &row) {
				 return row.param == output::pipe ? "pipe" : "late_nonblocking_reader";
			 });

// Streams of many parts of one byte each, blocks, streams, frames or
// members, as a crafted stream may hold them: each slot still goes over
// full, so that the child's hand-overs, each a wait for the parent, follow
// the kernel's size, not the number of parts.
constexpr std::size_t parts = 100000;

std::string repeated(const std::string &part)
{
	std::string stream;
	for (std::size_t i = 0; i < parts; i++)
		stream += part;
	return stream;
}

struct parts_case {
	const char *name;
	std::string (*payload)();
	std::string err = {}; // empty: the kernel of `parts` bytes comes out
};

void PrintTo(const parts_case &c, std::ostream *os)
{
	*os << c.name;
}

class many_parts : public testing::TestWithParam<parts_case> {};

TEST_P(many_parts, go_out_in_few_hand_overs)
{
	const std::string path = in_fixtures(std::string("parts_") + GetParam().name);
	write_file(path, unpack_image(GetParam().payload()));
	const run_result r = start({.argv = {"vantrel-unpack", path}, .program = unpack});
	unlink(path.c_str());
	EXPECT_EQ(r.err, GetParam().err);
	EXPECT_EQ(r.exit_status, GetParam().err.empty() ? 0 : 1);
	EXPECT_EQ(r.out_bytes, GetParam().err.empty() ? parts : 2 * parts);
	EXPECT_EQ(r.out.find_first_not_of('a'), std::string::npos) << "standard output is not the kernel";
	EXPECT_LT(r.context_switches, 1000);
}

// clang-format off
const parts_case parts_cases[] = {
	{"lz4_blocks", [] { return with_size("\x02\x21\x4c\x18" + repeated(std::string("\x02\0\0\0\x10" "a", 6)), parts); }},
	{"bzip2_streams", [] { return with_size(repeated(bzip2_of("a")), parts); }},
	{"xz_streams", [] { return with_size(repeated(xz_of("a", 1 << 16, LZMA_VLI_UNKNOWN)), parts); }},
	{"zstd_frames", [] { return with_size(repeated(zstd_of("a")), parts); }},
	// gzip's size is its last member's: these are larger than it says.
	{"gzip_members", [] { return repeated(gzip_of("a")) + gzip_of(std::string(2 * parts, 'a')); }, larger(2 * parts)},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(streams, many_parts, testing::ValuesIn(parts_cases),
			 [](const auto &row) { return std::string(row.param.name); });

// The program's own path, as exec is given it and as /proc/self/exe
// resolves it, is the caller's too: a copy of vantrel-unpack in a marked
// directory, under a marked name, leaves neither in the decoder's memory.
TEST_F(unpack_run, program_path_not_in_decoder_memory)
{
	if (emulated)
		GTEST_SKIP() << "under qemu-user the child's memory is the emulator's";
	const std::string directory = in_fixtures("marked-directory-c0ffee");
	const std::string program = directory + "/marked-program-c0ffee";
	ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
	write_file(program, read_file(unpack));
	ASSERT_EQ(chmod(program.c_str(), 0755), 0);
	const run_result r = start(
		{.argv = {"vantrel-unpack", "@unpack_big"}, .program = program.c_str(), .read_decoder_memory = true});
	unlink(program.c_str());
	rmdir(directory.c_str());
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.decoder_memory, "") << "the decoding child holds the program's path";
}

// The kernel goes from the child to standard output a chunk at a time, and
// a streaming decoder's memory does not grow with it: 1 GiB of zeros, as
// lz4 blocks of 8 MiB, each the same.
TEST_F(unpack_run, unpack_memory_stays_flat)
{
	constexpr std::uint32_t length = 1 << 30;
	const std::string block = lz4_of(std::string(8 << 20, '\0')).substr(4);
	std::string stream("\x02\x21\x4c\x18", 4);
	for (std::uint32_t at = 0; at < length; at += 8 << 20)
		stream += block;
	const std::string path = in_fixtures("big_unpack");
	write_file(path, unpack_image(with_size(stream, length)));

	const long inherited_kib = rss_kib();
	const run_result r = start({.argv = {"vantrel-unpack", path}, .program = unpack});
	unlink(path.c_str());
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out_bytes, length);
	EXPECT_LT(r.max_rss_kib, inherited_kib + (64 << 10));
}

} // namespace
