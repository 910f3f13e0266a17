// SPDX-License-Identifier: MIT
// vantrel-unpack's end-to-end tests, most with stand-ins for zstd in PATH,
// the rest with gzip: a table of runs, then the runs that need more than a row.

#include "harness.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A zstd stream as far as its first bytes tell, which the stand-in zstd
// that passes its input on "decompresses" to itself.
const std::string zstd_magic("\x28\xb5\x2f\xfd", 4);
const std::string fake_stream = zstd_magic + "a kernel, as the stand-in passes it on\n";
const auto fake_size = static_cast<std::uint32_t>(fake_stream.size());

// Stand-ins for zstd, each in a directory of its name, for PATH.
const std::pair<const char *, const char *> stand_ins[] = {
	{"passes_on", "exec /bin/cat\n"},
	{"fails", "/bin/cat >/dev/null\necho 'zstd: payload is corrupt' >&2\nexit 3\n"},
	{"killed", "/bin/cat >/dev/null\nkill -KILL $$\n"},
	{"stops_early", "exec /usr/bin/head -c 3\n"},
	// Each descriptor below the shell's own, which it keeps from 10 up, that
	// can be duplicated: /proc, which would list them, is not the
	// decompressor's to read.
	{"lists_descriptors",
	 "/bin/cat >/dev/null\n"
	 "for fd in 0 1 2 3 4 5 6 7 8 9; do (true <&\"$fd\") 2>/dev/null && echo \"$fd\"; done\nexit 0\n"},
	// Far more than any trailer says, and a regression that writes it all
	// still ends. Zeros made, not read: /dev/zero is not the decompressor's.
	{"endless", "/bin/cat >/dev/null\nexec /usr/bin/perl -e 'print \"\\0\" x 65536 for 1 .. 1024'\n"},
	{"fails_at_once", "echo 'zstd: not in zstd format' >&2\nexit 1\n"},
	// Reads nothing: the feeder waits to write, for good or for a second.
	{"sleeps", "exec /bin/sleep 30\n"},
	{"reads_late", "/bin/sleep 1\nexec /bin/cat >/dev/null\n"},
	{"passes_on_late", "/bin/sleep 1\nexec /bin/cat\n"},
	// Writes nothing for a while.
	{"slow", "/bin/sleep 2\nexec /bin/cat\n"},
	{"shows_options", "/bin/cat >/dev/null\n/usr/bin/env | /bin/grep -E "
			  "'^(GZIP|XZ_DEFAULTS|XZ_OPT|ZSTD_CLEVEL|ZSTD_NBTHREADS|LZOP|BZIP|BZIP2|KEPT)='\n"},
};

// The stream of unpack_long, which the stand-in passes on whole.
const std::string long_stream = zstd_magic + chunk_and_a_half;

std::string larger(std::uint32_t trailer)
{
	return "vantrel-unpack: decompressed more than the " + std::to_string(trailer) +
	       " bytes that the payload's trailer says\n";
}

// Options for the decompressors, each of which turns a good payload into a
// failure, or junk after it into a success, and one variable of the caller's own.
const std::vector<std::string> caller_options = {
	"GZIP=-t",
	"XZ_DEFAULTS=--memlimit=1MiB",
	"XZ_OPT=--single-stream",
	"ZSTD_CLEVEL=abc",
	"ZSTD_NBTHREADS=x",
	"LZOP=-t",
	"BZIP=-s",
	"BZIP2=-s",
	"KEPT=yes",
};

class unpack_fixtures : public fixtures {
	void make() override
	{
		for (const auto &[name, script] : stand_ins) {
			ASSERT_EQ(mkdir(in_fixtures(name).c_str(), 0755), 0);
			write_file(in_fixtures(name) + "/zstd", std::string("#!/bin/sh\n") + script, 0755);
		}
		ASSERT_EQ(mkdir(in_fixtures("not_executable").c_str(), 0755), 0);
		write_file(in_fixtures("not_executable/zstd"), "#!/bin/sh\nexec /bin/cat\n", 0644);
		ASSERT_EQ(mkdir(in_fixtures("no_decompressors").c_str(), 0755), 0);
		write_file(in_fixtures("unpack"), unpack_image(with_size(fake_stream, fake_size)));
		write_file(in_fixtures("unpack_self"), unpack_image(with_size(fake_stream, fake_size)));
		write_file(in_fixtures("unpack_changed"), unpack_image(with_size(fake_stream, fake_size)));
		write_file(in_fixtures("unpack_off_by_one"), unpack_image(with_size(fake_stream, fake_size + 1)));
		write_file(in_fixtures("unpack_descriptors"), unpack_image(with_size(fake_stream, 6)));
		write_file(in_fixtures("unpack_short"), unpack_image(with_size(fake_stream, 10)));
		write_file(in_fixtures("unpack_options"), unpack_image(with_size(fake_stream, 9)));
		// Written in place, with no copy of its own: every MiB that the
		// test holds, the sanitizers' runs inherit.
		const auto long_size = static_cast<std::uint32_t>(4 + chunk_and_a_half.size() + 4);
		write_file(in_fixtures("unpack_long"), make_image(7, 0, long_size, 0x1004, zstd_magic, 0x1000));
		const int long_fd = open(in_fixtures("unpack_long").c_str(), O_WRONLY | O_APPEND);
		ASSERT_GE(long_fd, 0);
		ASSERT_EQ(write(long_fd, chunk_and_a_half.data(), chunk_and_a_half.size()),
			  static_cast<ssize_t>(chunk_and_a_half.size()));
		const std::string long_trailer = with_size("", static_cast<std::uint32_t>(long_stream.size()));
		ASSERT_EQ(write(long_fd, long_trailer.data(), 4), 4);
		close(long_fd);
		write_file(in_fixtures("unpack_unknown"),
			   unpack_image(std::string("MZ\x90\x00\x03\x00\x00\x00\x04\x00", 10)));
		write_file(in_fixtures("unpack_two_bytes"), unpack_image("\x1f\x8b"));
		write_file(in_fixtures("appended"), "before\n");
		write_file(in_fixtures("appended_endless"), "before\n");
		for (const char *name : {"unpacked", "unpacked_endless", "unpacked_small"})
			write_file(in_fixtures(name), "");
		// gzip's stream ends in the size, as the build leaves it.
		write_file(in_fixtures("kernel"), eight_mib);
		const std::string gzip =
			"gzip -n -c <'" + in_fixtures("kernel") + "' >'" + in_fixtures("kernel.gz") + "'";
		if (std::system(gzip.c_str()) == 0)
			write_file(in_fixtures("gzip_kernel"), unpack_image(read_file(in_fixtures("kernel.gz"))));
	}
};
testing::Environment *const fixtures_made = testing::AddGlobalTestEnvironment(new unpack_fixtures);

class unpack_run : public testing::TestWithParam<run_case> {};

TEST_P(unpack_run, behaves)
{
	check_run(GetParam());
}

const std::string unpack_usage = "vantrel-unpack: usage: vantrel-unpack <bzImage>\n";

// vantrel-unpack's runs, most with a stand-in zstd, the rest with gzip.
// clang-format off
const run_case unpack_cases[] = {
	{.name = "no_argument", .run = {.argv = {"vantrel-unpack"}, .program = unpack}, .err = unpack_usage, .exit_status = 1},
	{.name = "two_arguments", .run = {.argv = {"vantrel-unpack", "@unpack", "@unpack"}, .program = unpack}, .err = unpack_usage, .exit_status = 1},
	{.name = "missing_file", .run = {.argv = {"vantrel-unpack", "@no-such-image"}, .program = unpack}, .err = "vantrel-unpack: open: No such file or directory\n", .exit_status = 1},
	{.name = "empty_file", .run = {.argv = {"vantrel-unpack", "@empty"}, .program = unpack}, .err = "vantrel-unpack: mmap: Invalid argument\n", .exit_status = 1},
	{.name = "kernel", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .path = "@passes_on"}, .out = fake_stream},
	// Ignored, SIGCHLD would have the children reaped unseen.
	{.name = "sigchld_ignored", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .sigchld_ignored = true, .path = "@passes_on"}, .out = fake_stream},
	// No splice to a file opened to append: read and write instead.
	{.name = "appended_to_a_file", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .how = output::file_append, .file = "appended", .path = "@passes_on"},
	 .file_after = "before\n" + fake_stream},
	{.name = "size_trailer_off_by_one", .run = {.argv = {"vantrel-unpack", "@unpack_off_by_one"}, .program = unpack, .path = "@passes_on"},
	 .out = fake_stream, .err = "vantrel-unpack: decompressed " + std::to_string(fake_size) + " bytes, but the payload's trailer says " + std::to_string(fake_size + 1) + "\n", .exit_status = 1},
	{.name = "unknown_format", .run = {.argv = {"vantrel-unpack", "@unpack_unknown"}, .program = unpack, .path = "@passes_on"},
	 .err = "vantrel-unpack: unknown payload format: 4d 5a 90 00 03 00\n", .exit_status = 1},
	{.name = "unknown_format_of_two_bytes", .run = {.argv = {"vantrel-unpack", "@unpack_two_bytes"}, .program = unpack, .path = "@passes_on"},
	 .err = "vantrel-unpack: unknown payload format: 1f 8b\n", .exit_status = 1},
	{.name = "empty_payload", .run = {.argv = {"vantrel-unpack", "@length_0"}, .program = unpack, .path = "@passes_on"}, .err = "vantrel-unpack: no payload\n", .exit_status = 1},
	{.name = "one_byte_file", .run = {.argv = {"vantrel-unpack", "@one_byte"}, .program = unpack, .path = "@passes_on"}, .err = "vantrel-unpack: no payload\n", .exit_status = 1},
	{.name = "not_a_kernel", .run = {.argv = {"vantrel-unpack", "@not_a_kernel"}, .program = unpack, .path = "@passes_on"},
	 .err = "vantrel-unpack: payload runs past the end of the image\n", .exit_status = 1},
	{.name = "payload_one_byte_past_the_end", .run = {.argv = {"vantrel-unpack", "@one_past_end"}, .program = unpack, .path = "@passes_on"},
	 .err = "vantrel-unpack: payload runs past the end of the image\n", .exit_status = 1},
	{.name = "decompressor_not_in_path", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .path = "@no_decompressors"},
	 .err = "vantrel-unpack: no zstd in PATH to decompress the zstd payload\n", .exit_status = 1},
	{.name = "decompressor_not_executable", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .path = "@not_executable"},
	 .err = "vantrel-unpack: zstd: Permission denied\n", .exit_status = 1},
	{.name = "decompressor_fails", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .path = "@fails"},
	 .err = "zstd: payload is corrupt\nvantrel-unpack: zstd: exit status 3\n", .exit_status = 1},
	{.name = "decompressor_killed", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .path = "@killed"},
	 .err = "vantrel-unpack: zstd: killed by signal 9 (Killed)\n", .exit_status = 1},
	{.name = "decompressor_stops_reading_early", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .path = "@stops_early"},
	 .out = zstd_magic.substr(0, 3), .err = "vantrel-unpack: zstd exited before reading the whole payload\n", .exit_status = 1},
	// The feeder, which meets the decompressor's end, says nothing of it.
	{.name = "decompressor_stops_reading_early_sigpipe_ignored", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .sigpipe_ignored = true, .path = "@stops_early"},
	 .out = zstd_magic.substr(0, 3), .err = "vantrel-unpack: zstd exited before reading the whole payload\n", .exit_status = 1},
	{.name = "decompressor_gets_standard_descriptors_only", .run = {.argv = {"vantrel-unpack", "@unpack_descriptors"}, .program = unpack, .path = "@lists_descriptors"},
	 .out = "0\n1\n2\n"},
	{.name = "terminal", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .how = output::terminal, .path = "@passes_on"},
	 .err = "vantrel-unpack: standard output is a terminal; redirect it to a file or a pipe\n", .exit_status = 1},
	{.name = "image_is_stdout", .run = {.argv = {"vantrel-unpack", "@unpack_self"}, .program = unpack, .how = output::file_read_write, .file = "unpack_self", .path = "@passes_on"},
	 .err = "vantrel-unpack: standard output is the image itself\n", .exit_status = 1, .file_after = unpack_image(with_size(fake_stream, fake_size))},
	{.name = "image_is_stderr", .run = {.argv = {"vantrel-unpack", "@unpack_self"}, .program = unpack, .err = errors::file_read_write, .file = "unpack_self", .path = "@passes_on"},
	 .exit_status = 1, .file_after = unpack_image(with_size(fake_stream, fake_size))},
	// The decompressor, and whatever feeds it, end quietly too.
	{.name = "reader_gone", .run = {.argv = {"vantrel-unpack", "@gzip_kernel"}, .program = unpack, .how = output::reader_gone, .needs = "gzip"},
	 .exit_status = -1, .signal = SIGPIPE},
	{.name = "reader_gone_sigpipe_ignored", .run = {.argv = {"vantrel-unpack", "@gzip_kernel"}, .program = unpack, .how = output::reader_gone, .sigpipe_ignored = true, .needs = "gzip"},
	 .err = "vantrel-unpack: write: Broken pipe\n", .exit_status = 1},
	{.name = "dev_full", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .how = output::dev_full, .path = "@passes_on"},
	 .err = "vantrel-unpack: write: No space left on device\n", .exit_status = 1},
	{.name = "stdout_closed", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .how = output::closed, .path = "@passes_on"},
	 .err = "vantrel-unpack: write: Bad file descriptor\n", .exit_status = 1},
	// Nothing past the trailer's count is written, whatever the output, and
	// one byte more ends the run: no payload decompresses past its trailer.
	{.name = "kernel_larger_than_its_trailer", .run = {.argv = {"vantrel-unpack", "@unpack_short"}, .program = unpack, .path = "@passes_on"},
	 .out = fake_stream.substr(0, 10), .err = larger(10), .exit_status = 1},
	{.name = "endless_kernel_into_a_pipe", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .path = "@endless"},
	 .out = std::string(fake_size, '\0'), .err = larger(fake_size), .exit_status = 1},
	{.name = "endless_kernel_into_a_file", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .how = output::file_append, .file = "appended_endless", .path = "@endless"},
	 .err = larger(fake_size), .exit_status = 1, .file_after = "before\n" + std::string(fake_size, '\0')},
	{.name = "endless_kernel_into_a_socket", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .how = output::nonblocking_append_socket, .path = "@endless"},
	 .out = std::string(fake_size, '\0'), .err = larger(fake_size), .exit_status = 1},
	// The image then takes descriptor 0.
	{.name = "stdin_closed", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .stdin_closed = true, .path = "@passes_on"}, .out = fake_stream},
	// A file on a local file system is the decompressor's to write, up
	// to a file size limit at the kernel's end.
	{.name = "kernel_into_a_file", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .how = output::file_read_write, .file = "unpacked", .path = "@passes_on"},
	 .file_after = fake_stream},
	{.name = "endless_kernel_into_a_file_the_decompressor_writes", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .how = output::file_read_write, .file = "unpacked_endless", .path = "@endless"},
	 .err = larger(fake_size), .exit_status = 1, .file_after = std::string(fake_size, '\0')},
	// The caller's own limit is not the trailer's.
	{.name = "file_size_limit_of_the_callers", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .how = output::file_read_write, .setup = child::small_file_size, .file = "unpacked_small", .path = "@passes_on"},
	 .err = "vantrel-unpack: zstd: killed by signal " + std::to_string(SIGXFSZ) + " (File size limit exceeded)\n", .exit_status = 1, .file_after = fake_stream.substr(0, 16)},
	// A stream socket opened to append takes no splice, and a non-blocking
	// one takes part of a write when it is nearly full.
	{.name = "nonblocking_socket_opened_to_append", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .how = output::nonblocking_append_socket, .path = "@passes_on"},
	 .out = long_stream},
	// Messages larger than the socket takes fail whole: smaller ones go through.
	{.name = "datagram_socket", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .how = output::datagram_socket, .path = "@passes_on"},
	 .out = long_stream},
	// Nothing from the decompressor yet is no stall of the output's.
	{.name = "slow_decompressor_nonblocking_output", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .how = output::nonblocking_pipe, .path = "@slow"},
	 .out = fake_stream},
	{.name = "pipe_widened_to_a_chunk", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .path = "@passes_on"},
	 .out = long_stream, .pipe_size_after = int{chunk}},
	// The decompressor's report is the run's, whatever the caller did with
	// SIGPIPE: the feeder, which meets its end, says nothing.
	{.name = "decompressor_fails_at_once", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .path = "@fails_at_once"},
	 .err = "zstd: not in zstd format\nvantrel-unpack: zstd: exit status 1\n", .exit_status = 1},
	{.name = "decompressor_fails_at_once_sigpipe_ignored", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .sigpipe_ignored = true, .path = "@fails_at_once"},
	 .err = "zstd: not in zstd format\nvantrel-unpack: zstd: exit status 1\n", .exit_status = 1},
	{.name = "decompressor_fails_at_once_sigpipe_blocked", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .sigpipe_blocked = true, .path = "@fails_at_once"},
	 .err = "zstd: not in zstd format\nvantrel-unpack: zstd: exit status 1\n", .exit_status = 1},
	{.name = "reader_gone_sigpipe_blocked", .run = {.argv = {"vantrel-unpack", "@gzip_kernel"}, .program = unpack, .how = output::reader_gone, .sigpipe_blocked = true, .needs = "gzip"},
	 .err = "vantrel-unpack: write: Broken pipe\n", .exit_status = 1},
	{.name = "decompressor_options_left_out", .run = {.argv = {"vantrel-unpack", "@unpack_options"}, .program = unpack, .env = caller_options, .path = "@shows_options"},
	 .out = "KEPT=yes\n"},
	// However vantrel-unpack ends, its children end with it, and the feeder
	// never held standard output: the reader sees its end at once.
	{.name = "killed_by_sigterm", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .path = "@sleeps", .kill_signal = SIGTERM},
	 .exit_status = -1, .signal = SIGTERM, .feeder_descriptors = "2 3 5"},
	{.name = "killed_by_sigint", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .path = "@sleeps", .kill_signal = SIGINT},
	 .exit_status = -1, .signal = SIGINT},
	{.name = "killed_by_sighup", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .path = "@sleeps", .kill_signal = SIGHUP},
	 .exit_status = -1, .signal = SIGHUP},
	{.name = "killed_by_sigkill", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .path = "@sleeps", .kill_signal = SIGKILL},
	 .exit_status = -1, .signal = SIGKILL},
	{.name = "feeder_killed", .run = {.argv = {"vantrel-unpack", "@unpack_long"}, .program = unpack, .path = "@reads_late", .kill_feeder = true},
	 .err = "vantrel-unpack: feeding zstd: killed by signal 9 (Killed)\n", .exit_status = 1},
	{.name = "loop_device_on_a_loop_device_over_the_image_is_stdout_without_sys", .run = {.argv = {"vantrel-unpack", "@unpack_self"}, .program = unpack, .how = output::stacked_loop_device, .setup = child::no_sys, .file = "unpack_self", .path = "@passes_on"},
	 .err = "vantrel-unpack: standard output may be the image itself: its loop devices cannot be followed\n", .exit_status = 1, .file_after = unpack_image(with_size(fake_stream, fake_size))},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(runs, unpack_run, testing::ValuesIn(unpack_cases),
			 [](const auto &row) { return std::string(row.param.name); });

// passes on whatever it gets: the feeder's report is the run's only one.
class image_changed_while_fed : public testing::TestWithParam<image_change_case> {};

TEST_P(image_changed_while_fed, is_reported)
{
	const std::string stream = zstd_magic + eight_mib;
	const std::string path = in_fixtures("changed");
	write_file(path, unpack_image(with_size(stream, static_cast<std::uint32_t>(stream.size()))));

	const run_result r = start({.argv = {"vantrel-unpack", path},
				    .program = unpack,
				    .image_change = GetParam().how,
				    .change_after = chunk,
				    .cut_to = GetParam().cut_to,
				    .path = "@passes_on"});
	EXPECT_EQ(r.err, GetParam().how == change::cut ? "vantrel-unpack: image shrank or could not be read\n"
						       : "vantrel-unpack: image changed while it was read\n");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_TRUE(r.out.substr(0, chunk) == stream.substr(0, chunk))
		<< "the first MiB, read before the change, differs";
}

const image_change_case fed_image_changes[] = {
	{"rewritten_in_place", change::rewritten_in_place},
	{"cut", change::cut, 0x1000 + 6 * chunk},
};

INSTANTIATE_TEST_SUITE_P(changes, image_changed_while_fed, testing::ValuesIn(fed_image_changes),
			 [](const auto &row) { return std::string(row.param.name); });

// A real decompressor's kernel, of some MiB, into a pipe read as it comes and
// into one read late, which splice finds full. Not a row of the table, whose
// rows the test keeps copies of: the memory that the runs inherit stays small.
class unpack_gzip_kernel : public testing::TestWithParam<output> {};

TEST_P(unpack_gzip_kernel, is_written_whole)
{
	const run_setup run = {
		.argv = {"vantrel-unpack", "@gzip_kernel"}, .program = unpack, .how = GetParam(), .needs = "gzip"};
	if (const std::string why = why_not_here(run); !why.empty())
		GTEST_SKIP() << why;
	const run_result r = start(run);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out_bytes, eight_mib.size());
	EXPECT_TRUE(r.out == eight_mib) << "standard output differs from the kernel";
}

INSTANTIATE_TEST_SUITE_P(outputs, unpack_gzip_kernel, testing::Values(output::pipe, output::nonblocking_pipe),
			 [](const auto &row) {
				 return row.param == output::pipe ? "pipe" : "late_nonblocking_reader";
			 });

// The payload goes from the mapping to the decompressor, and the kernel on
// to standard output, a chunk at a time: memory does not grow with either.
TEST_F(unpack_run, unpack_memory_stays_flat)
{
	constexpr std::uint32_t length = 1 << 30;
	const std::string path = in_fixtures("big_unpack");
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	// Sparse: the zstd magic bytes, zeros, and the size of all but the last 4 bytes.
	const std::string head = make_image(7, 0, length, 0x1004, "\x28\xb5\x2f\xfd", 0x1000);
	ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
	const std::string size = with_size("", length - 4);
	ASSERT_EQ(pwrite(fd, size.data(), 4, off_t{0x1000} + length - 4), 4);
	close(fd);

	// The feeder's memory counts in ru_maxrss alone, and so does the forked
	// child's resident set before it executes the program, this process's
	// own: large under the sanitizers.
	const std::string status = read_file("/proc/self/status");
	const long inherited_kib = std::atol(status.c_str() + status.find("VmRSS:") + 6);
	const run_result r = start({.argv = {"vantrel-unpack", path}, .program = unpack, .path = "@passes_on"});
	unlink(path.c_str());
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out_bytes, length - 4);
	EXPECT_LT(r.max_rss_kib, inherited_kib + (64 << 10));
}

// The pipe may hold the image's own pages, not copies of them, until the
// decompressor reads them: a change made once the feeder has ended can reach
// it, and is reported all the same.
TEST_F(unpack_run, image_changed_once_fed)
{
	const run_result r = start({.argv = {"vantrel-unpack", in_fixtures("unpack_changed")},
				    .program = unpack,
				    .image_change = change::rewritten_in_place,
				    .path = "@passes_on_late",
				    .change_when_fed = true});
	EXPECT_EQ(r.err, "vantrel-unpack: image changed while it was read\n");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out_bytes, fake_stream.size());
}

// The decompressor confined. Each stand-in tries what a decompressor taken
// over by a crafted stream might, and writes as its kernel the answer that
// it got, "refused" or "allowed", of the size that the image's trailer
// says either way; the test then checks that nothing came of the attempt.

// Where the test listens, on 127.0.0.1, for the stand-in that connects.
int listener = -1;
volatile sig_atomic_t signalled = 0;
const std::string users_file_bytes = "the user's own\n";

// `attempt`, a shell command, tried by a stand-in of that shell.
std::string attempting(const std::string &attempt, const char *shell = "/bin/sh")
{
	return std::string("#!") + shell + "\n/bin/cat >/dev/null\nif " + attempt +
	       "; then echo allowed; else echo refused; fi\n";
}

class attempt_fixtures : public testing::Environment {
	void SetUp() override
	{
		listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		ASSERT_GE(listener, 0) << std::strerror(errno);
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t size = sizeof address;
		ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), size), 0) << std::strerror(errno);
		ASSERT_EQ(listen(listener, 8), 0);
		ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
		const std::string port = std::to_string(ntohs(address.sin_port));
		const std::string test = std::to_string(getpid());

		write_file(in_fixtures("unpack_attempt"), unpack_image(with_size(fake_stream, 8)));
		write_file(in_fixtures("secret"), "not the decompressor's\n");
		write_file(in_fixtures("users_file"), users_file_bytes);
		const std::pair<const char *, std::string> attempts[] = {
			// The fixture directory is in TMPDIR.
			{"creates_a_file", attempting("/usr/bin/touch '" + in_fixtures("created") + "' 2>/dev/null")},
			{"writes_a_file",
			 attempting("{ echo more >>'" + in_fixtures("users_file") + "'; } 2>/dev/null")},
			{"reads_a_file", attempting("/bin/cat '" + in_fixtures("secret") + "' >/dev/null 2>&1")},
			{"reads_proc", attempting("/bin/cat /proc/" + test + "/cmdline >/dev/null 2>&1")},
			{"connects", attempting("(echo >/dev/tcp/127.0.0.1/" + port + ") 2>/dev/null", "/bin/bash")},
			{"signals", attempting("kill -s URG " + test + " 2>/dev/null")},
		};
		for (const auto &[name, script] : attempts) {
			ASSERT_EQ(mkdir(in_fixtures(name).c_str(), 0755), 0);
			write_file(in_fixtures(name) + "/zstd", script, 0755);
		}
	}

	void TearDown() override
	{
		close(listener);
	}
};
testing::Environment *const attempt_fixtures_made = testing::AddGlobalTestEnvironment(new attempt_fixtures);

const char *const refused = "refused\n";
const char *const allowed = "allowed\n";

struct attempt_case {
	const char *name;
	const char *path; // the stand-in's directory
	child setup;
	const char *answer;
	int landlock_from; // the ABI from which Landlock refuses it; 0: it does not
	bool filtered;	   // the seccomp filter refuses it
};

void PrintTo(const attempt_case &c, std::ostream *os)
{
	*os << c.name;
}

// Why the kernel here offers nothing that refuses the attempt, or empty
// when it does.
std::string why_not_refused(const attempt_case &c)
{
	static const std::string no_filter = why_no_seccomp();
	if (c.setup == child::no_landlock && !no_filter.empty())
		return no_filter;
	const int abi = c.setup == child::no_landlock ? 0 : landlock_abi();
	if (c.answer == allowed || (c.landlock_from && abi >= c.landlock_from) || (c.filtered && no_filter.empty()))
		return {};
	return "Landlock ABI " + std::to_string(abi) + " here, and the attempt needs " +
	       (c.landlock_from ? std::to_string(c.landlock_from) : "a seccomp filter") +
	       (c.filtered ? " or a seccomp filter: " + no_filter : "");
}

class confined_attempt : public testing::TestWithParam<attempt_case> {};

TEST_P(confined_attempt, comes_to_nothing)
{
	const attempt_case &c = GetParam();
	if (const std::string why = why_not_refused(c); !why.empty())
		GTEST_SKIP() << why;
	signalled = 0;
	struct sigaction counted = {}, before;
	counted.sa_handler = [](int) { signalled = 1; };
	sigaction(SIGURG, &counted, &before);
	const run_result r = start(
		{.argv = {"vantrel-unpack", "@unpack_attempt"}, .program = unpack, .setup = c.setup, .path = c.path});
	sigaction(SIGURG, &before, nullptr);
	EXPECT_EQ(r.out, c.answer);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.exit_status, 0);

	EXPECT_EQ(signalled, 0) << "the stand-in's signal reached the test";
	const int connection = accept(listener, nullptr, nullptr);
	EXPECT_LT(connection, 0) << "the stand-in connected to the test";
	close(connection);
	EXPECT_NE(access(in_fixtures("created").c_str(), F_OK), 0) << "the stand-in made a file in TMPDIR";
	unlink(in_fixtures("created").c_str());
	EXPECT_EQ(read_file(in_fixtures("users_file")), users_file_bytes) << "the stand-in wrote to the user's file";
	write_file(in_fixtures("users_file"), users_file_bytes);
}

// clang-format off
const attempt_case attempt_cases[] = {
	{"creates_a_file_in_tmpdir", "@creates_a_file", child::plain, refused, 1, false},
	{"writes_to_a_file_of_the_users", "@writes_a_file", child::plain, refused, 1, false},
	{"reads_a_file_in_tmpdir", "@reads_a_file", child::plain, refused, 1, false},
	{"reads_another_process_in_proc", "@reads_proc", child::plain, refused, 1, false},
	{"connects_to_a_tcp_port", "@connects", child::plain, refused, 4, true},
	{"signals_the_test", "@signals", child::plain, refused, 6, true},
	// Without Landlock, the seccomp filter refuses what it can; the
	// files are the user's again, which shows that the play took away
	// Landlock indeed.
	{"connects_to_a_tcp_port_without_landlock", "@connects", child::no_landlock, refused, 0, true},
	{"signals_the_test_without_landlock", "@signals", child::no_landlock, refused, 0, true},
	{"reads_a_file_in_tmpdir_without_landlock", "@reads_a_file", child::no_landlock, allowed, 0, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(attempts, confined_attempt, testing::ValuesIn(attempt_cases),
			 [](const auto &row) { return std::string(row.param.name); });

// The stand-in that decompresses, confined as far as the kernel allows: on
// a kernel without Landlock, by the seccomp filter alone.
// clang-format off
const run_case confined_cases[] = {
	{.name = "kernel_without_landlock", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .setup = child::no_landlock, .path = "@passes_on"}, .out = fake_stream},
	{.name = "decompressor_killed_without_landlock", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .setup = child::no_landlock, .path = "@killed"},
	 .err = "vantrel-unpack: zstd: killed by signal 9 (Killed)\n", .exit_status = 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(confined, unpack_run, testing::ValuesIn(confined_cases),
			 [](const auto &row) { return std::string(row.param.name); });

} // namespace
