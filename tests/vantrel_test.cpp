// SPDX-License-Identifier: MIT
// vantrel's end-to-end tests: a table of runs, then the runs that need more
// than a row (a payload over 2 GiB, an image changed under a running vantrel).

#include "harness.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string two_chunks = pattern(2 * chunk).substr(5) + "tail!";
const std::string kib_200 = pattern(200 << 10);
// Two chunks with no byte of a rival writer's among them.
const std::string letters = [] {
	std::string bytes = pattern(2 * chunk);
	for (char &c : bytes)
		c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
	return bytes;
}();
// Ends in the middle of the image's last page, which is the file's last.
constexpr std::size_t eight_mib_image_size = 0xa00 + (8 << 20);
const std::string eight_mib_image =
	make_image(3, 0x200, static_cast<std::uint32_t>(eight_mib.size()), eight_mib_image_size, eight_mib, 0xa00);

const std::string usage = "vantrel: usage: vantrel <bzImage>\n";
const std::string past_end = "vantrel: payload runs past the end of the image\n";
const std::string itself = "vantrel: standard output is the image itself\n";
const std::string maybe_itself =
	"vantrel: standard output may be the image itself: its loop devices cannot be followed\n";
const std::string unreadable = "vantrel: image shrank or could not be read\n";
const std::string changed = "vantrel: image changed while it was read\n";
const std::string good_found = found(4, "1c34", "18");

class vantrel_fixtures : public fixtures {
	void make() override
	{
		write_file(in_fixtures("vantrel"), read_file(VANTREL_PATH), 0755);
		write_file(in_fixtures("self"), good_image);
		ASSERT_EQ(link(in_fixtures("self").c_str(), in_fixtures("self_link").c_str()), 0)
			<< std::strerror(errno);
		write_file(in_fixtures("copy"), good_image);
		write_file(in_fixtures("loop_copy"), good_image);
		// One for each row that writes into it, or may, through loop devices.
		for (const char *copy :
		     {"stacked_loop_copy", "deep_loop_copy", "loop_copy_without_sys", "stderr_loop_copy"})
			write_file(in_fixtures(copy), good_image);
		// Writable by others, readable by its owner alone.
		write_file(in_fixtures("write_only"), good_image, 0602);
		// Past 2038, which a 32-bit time_t cannot hold.
		write_file(in_fixtures("dated_2040"), good_image);
		const struct timespec year_2040[2] = {{2208988800, 0}, {2208988800, 0}};
		ASSERT_EQ(utimensat(AT_FDCWD, in_fixtures("dated_2040").c_str(), year_2040, 0), 0)
			<< std::strerror(errno);
		write_file(in_fixtures("unreadable"), make_image(4, 0x1234, 24, 0x2000, small_payload, 0x1c34), 0);
		write_file(in_fixtures("ends_at_end"), make_image(1, 0x100, 24, 0x518, small_payload, 0x500));
		// 0xffffff00 + 256 * 512 wraps to 0x1ff00.
		write_file(in_fixtures("wraps"), make_image(255, 0xffffff00, 24, 0x1ff18, small_payload, 0x1ff00));
		write_file(in_fixtures("length_ffffffff"), make_image(4, 0, 0xffffffff, 0x2000));
		// Boot protocol 2.07 and older keep other data at 0x248.
		std::string old = make_image(4, 0xc0a80000, 0x7fff0000, 0x2000);
		old.replace(0x202, 6, "HdrS\x07\x02", 6);
		write_file(in_fixtures("protocol_2_07"), old);
		write_file(in_fixtures("chunk_and_a_half"),
			   make_image(4, 0x234, static_cast<std::uint32_t>(chunk_and_a_half.size()),
				      0x1000 + chunk_and_a_half.size(), chunk_and_a_half, 0xc34));
		write_file(in_fixtures("two_chunks"), make_image(7, 0, static_cast<std::uint32_t>(two_chunks.size()),
								 0x1000 + two_chunks.size(), two_chunks, 0x1000));
		write_file(in_fixtures("letters"), make_image(7, 0, static_cast<std::uint32_t>(letters.size()),
							      0x1000 + letters.size(), letters, 0x1000));
		write_file(in_fixtures("kib_200"), make_image(7, 0, static_cast<std::uint32_t>(kib_200.size()),
							      0x1000 + kib_200.size(), kib_200, 0x1000));
		// Cut by its row while vantrel runs.
		write_file(in_fixtures("eight_mib"), eight_mib_image);
		write_file(in_fixtures("-"), "");

		// Not empty, so that its size is not 0 on any file system, and
		// mmap refuses it for being a directory.
		ASSERT_EQ(mkdir(in_fixtures("directory").c_str(), 0755), 0);
		write_file(in_fixtures("directory/entry"), "");

		// Sparse: 5 GiB, all zeros, so header and payload are empty.
		write_sparse_file(in_fixtures("five_gib"), off_t{5} << 30, "");
	}
};
testing::Environment *const fixtures_made = testing::AddGlobalTestEnvironment(new vantrel_fixtures);

class vantrel_run : public testing::TestWithParam<run_case> {};

TEST_P(vantrel_run, behaves)
{
	check_run(VANTREL_PATH, GetParam());
}

const bool ilp32 = sizeof(void *) == 4;
constexpr int default_pipe_size = 64 << 10;
const std::string eight_mib_found = found(3, "a00", "800000");
// What a pipe gives of the eight MiB cut 100 bytes short of their end: the
// last page stays mapped, and reads as zeros past the new end.
const std::string eight_mib_cut_in_last_page = eight_mib.substr(0, eight_mib.size() - 100) + std::string(100, '\0');

// One row a line, as a table reads.
// clang-format off
const run_case run_cases[] = {
	{.name = "no_argument", .run = {.argv = {"vantrel"}}, .err = usage, .exit_status = 1},
	{.name = "two_arguments", .run = {.argv = {"vantrel", "@good", "@good"}}, .err = usage, .exit_status = 1},
	{.name = "prefix_is_last_component", .run = {.argv = {"/usr/local/bin/kx"}}, .err = "kx: usage: vantrel <bzImage>\n", .exit_status = 1},
	{.name = "prefix_of_a_name_without_slash", .run = {.argv = {"kx", "no-such-file"}}, .err = "kx: open: No such file or directory\n", .exit_status = 1},
	{.name = "empty_argument_vector", .run = {.argv = {}}, .err = ": usage: vantrel <bzImage>\n", .exit_status = 1},
	{.name = "option_like_name_is_a_path", .run = {.argv = {"vantrel", "-h"}}, .err = "vantrel: open: No such file or directory\n", .exit_status = 1},
	// "-" is a file of that name here, and empty; standard input holds a good image.
	{.name = "lone_hyphen_is_a_file", .run = {.argv = {"vantrel", "-"}}, .err = "vantrel: mmap: Invalid argument\n", .exit_status = 1},
	{.name = "missing_file", .run = {.argv = {"vantrel", "@no-such-image"}}, .err = "vantrel: open: No such file or directory\n", .exit_status = 1},
	{.name = "unreadable_file", .run = {.argv = {"vantrel", "@unreadable"}, .setup = child::unprivileged}, .err = "vantrel: open: Permission denied\n", .exit_status = 1},
	{.name = "empty_file", .run = {.argv = {"vantrel", "@empty"}}, .err = "vantrel: mmap: Invalid argument\n", .exit_status = 1},
	{.name = "directory", .run = {.argv = {"vantrel", "@directory"}}, .err = "vantrel: mmap: No such device\n", .exit_status = 1},
	{.name = "one_byte_file", .run = {.argv = {"vantrel", "@one_byte"}}, .err = found(0, "200", "0")},
	{.name = "good_image", .run = {.argv = {"vantrel", "@good"}}, .out = small_payload, .err = good_found},
	{.name = "length_0", .run = {.argv = {"vantrel", "@length_0"}}, .err = found(2, "610", "0")},
	{.name = "payload_ends_at_the_end", .run = {.argv = {"vantrel", "@ends_at_end"}}, .out = small_payload, .err = found(1, "500", "18")},
	{.name = "payload_one_byte_past_the_end", .run = {.argv = {"vantrel", "@one_past_end"}}, .err = found(1, "500", "19") + past_end, .exit_status = 1},
	{.name = "offset_wraps", .run = {.argv = {"vantrel", "@wraps"}}, .out = small_payload, .err = found(255, "1ff00", "18")},
	{.name = "length_ffffffff", .run = {.argv = {"vantrel", "@length_ffffffff"}}, .err = found(4, "a00", "ffffffff") + past_end, .exit_status = 1},
	{.name = "protocol_2_07", .run = {.argv = {"vantrel", "@protocol_2_07"}}, .err = found(4, "c0a80a00", "7fff0000") + past_end, .exit_status = 1},
	{.name = "five_gib_file", .run = {.argv = {"vantrel", "@five_gib"}},
	 .err = ilp32 ? "vantrel: mmap: Value too large for defined data type\n" : found(0, "200", "0"), .exit_status = ilp32 ? 1 : 0},
	{.name = "image_dated_2040", .run = {.argv = {"vantrel", "@dated_2040"}}, .out = small_payload, .err = good_found},
	{.name = "dev_full", .run = {.argv = {"vantrel", "@good"}, .how = output::dev_full}, .err = good_found + "vantrel: write: No space left on device\n", .exit_status = 1},
	{.name = "stdout_closed", .run = {.argv = {"vantrel", "@good"}, .how = output::closed}, .err = good_found + "vantrel: write: Bad file descriptor\n", .exit_status = 1},
	{.name = "reader_gone", .run = {.argv = {"vantrel", "@good"}, .how = output::reader_gone}, .err = good_found, .exit_status = -1, .signal = SIGPIPE},
	{.name = "reader_gone_sigpipe_ignored", .run = {.argv = {"vantrel", "@good"}, .how = output::reader_gone, .sigpipe_ignored = true},
	 .err = good_found + "vantrel: write: Broken pipe\n", .exit_status = 1},
	{.name = "payload_of_a_chunk_and_a_half", .run = {.argv = {"vantrel", "@chunk_and_a_half"}}, .out = chunk_and_a_half, .err = found(4, "c34", "180003")},
	{.name = "payload_of_two_chunks", .run = {.argv = {"vantrel", "@two_chunks"}}, .out = two_chunks, .err = found(7, "1000", "200000")},
	{.name = "terminal", .run = {.argv = {"vantrel", "@good"}, .how = output::terminal},
	 .err = good_found + "vantrel: standard output is a terminal; redirect it to a file or a pipe\n", .exit_status = 1},
	{.name = "terminal_empty_payload", .run = {.argv = {"vantrel", "@length_0"}, .how = output::terminal}, .err = found(2, "610", "0")},
	// A message larger than a datagram socket takes fails whole: smaller ones go through.
	{.name = "datagram_socket", .run = {.argv = {"vantrel", "@two_chunks"}, .how = output::datagram_socket}, .out = two_chunks, .err = found(7, "1000", "200000")},
	{.name = "no_write_short_enough", .run = {.argv = {"vantrel", "@two_chunks"}, .setup = child::writes_too_long},
	 .err = found(7, "1000", "200000") + "vantrel: write: Message too long\n", .exit_status = 1},
	{.name = "nonblocking_late_reader", .run = {.argv = {"vantrel", "@two_chunks"}, .how = output::nonblocking_pipe}, .out = two_chunks, .err = found(7, "1000", "200000")},
	// Later than the naps between writes add up to: waited for in poll.
	{.name = "nonblocking_reader_two_seconds_late", .run = {.argv = {"vantrel", "@two_chunks"}, .how = output::nonblocking_pipe, .late_by = 2000 * 1000},
	 .out = two_chunks, .err = found(7, "1000", "200000")},
	// Made non-blocking by another process while vantrel waits in write.
	{.name = "pipe_turns_nonblocking", .run = {.argv = {"vantrel", "@two_chunks"}, .how = output::pipe_turns_nonblocking}, .out = two_chunks, .err = found(7, "1000", "200000")},
	// Whoever shares the pipe may change its flag or take its room at any time.
	{.name = "pipe_flag_flipped_by_another_process", .run = {.argv = {"vantrel", "@letters"}, .how = output::pipe_flag_flipped},
	 .out = letters, .err = found(7, "1000", "200000")},
	{.name = "pipe_shared_with_a_rival_writer", .run = {.argv = {"vantrel", "@letters"}, .how = output::pipe_with_rival},
	 .out = letters, .err = found(7, "1000", "200000")},
	// Descriptor 1 is then the image's own, read-only.
	{.name = "stdout_closed_empty_payload", .run = {.argv = {"vantrel", "@length_0"}, .how = output::closed}, .err = found(2, "610", "0")},
	// Nothing to write, and nothing to close.
	{.name = "stdin_and_stdout_closed_empty_payload", .run = {.argv = {"vantrel", "@length_0"}, .how = output::closed, .stdin_closed = true}, .err = found(2, "610", "0")},
	{.name = "stdin_and_stdout_closed", .run = {.argv = {"vantrel", "@good"}, .how = output::closed, .stdin_closed = true},
	 .err = good_found + "vantrel: write: Bad file descriptor\n", .exit_status = 1},
	{.name = "image_is_stdout_read_write", .run = {.argv = {"vantrel", "@self"}, .how = output::file_read_write, .file = "self"},
	 .err = good_found + itself, .exit_status = 1, .file_after = good_image},
	{.name = "image_is_stdout_append", .run = {.argv = {"vantrel", "@self"}, .how = output::file_append, .file = "self"},
	 .err = good_found + itself, .exit_status = 1, .file_after = good_image},
	{.name = "hard_link_of_image_is_stdout", .run = {.argv = {"vantrel", "@self"}, .how = output::file_append, .file = "self_link"},
	 .err = good_found + itself, .exit_status = 1, .file_after = good_image},
	{.name = "loop_device_over_the_image_is_stdout", .run = {.argv = {"vantrel", "@self"}, .how = output::loop_device, .file = "self"},
	 .err = good_found + itself, .exit_status = 1, .file_after = good_image},
	// A loop device that will not say what is behind it may be over the image.
	{.name = "loop_device_that_cannot_be_asked_is_stdout", .run = {.argv = {"vantrel", "@self"}, .how = output::loop_device, .setup = child::loop_unasked, .file = "self"},
	 .err = good_found + maybe_itself, .exit_status = 1, .file_after = good_image},
	// No loop device without a file behind it, nor a block device of
	// another driver, can be over the image.
	{.name = "loop_device_over_no_file_is_stdout", .run = {.argv = {"vantrel", "@good"}, .how = output::unbound_loop_device},
	 .err = good_found + "vantrel: write: No space left on device\n", .exit_status = 1},
	{.name = "zram_device_is_stdout", .run = {.argv = {"vantrel", "@good"}, .how = output::zram_device}, .err = good_found},
	{.name = "loop_device_over_a_copy_is_stdout", .run = {.argv = {"vantrel", "@self"}, .how = output::loop_device, .file = "loop_copy"},
	 .err = good_found, .file_after = small_payload + good_image.substr(small_payload.size())},
	// Anything vantrel said would go into the image: it says nothing.
	{.name = "image_is_stdout_and_stderr_append", .run = {.argv = {"vantrel", "@self"}, .how = output::file_append, .err = errors::output, .file = "self"},
	 .exit_status = 1, .file_after = good_image},
	{.name = "image_is_stdout_and_stderr_read_write", .run = {.argv = {"vantrel", "@self"}, .how = output::file_read_write, .err = errors::output, .file = "self"},
	 .exit_status = 1, .file_after = good_image},
	{.name = "image_is_stderr", .run = {.argv = {"vantrel", "@self"}, .err = errors::file_read_write, .file = "self"},
	 .exit_status = 1, .file_after = good_image},
	// The report of a failed open would go into the image too: found by its name.
	{.name = "image_is_stderr_and_cannot_be_opened", .run = {.argv = {"vantrel", "@write_only"}, .err = errors::file_read_write, .setup = child::unprivileged, .file = "write_only"},
	 .exit_status = 1, .file_after = good_image},
	{.name = "image_is_stderr_and_no_descriptor_is_left", .run = {.argv = {"vantrel", "@self"}, .err = errors::file_read_write, .setup = child::three_descriptors, .file = "self"},
	 .exit_status = 1, .file_after = good_image},
	{.name = "no_descriptor_left", .run = {.argv = {"vantrel", "@good"}, .setup = child::three_descriptors}, .err = "vantrel: open: Too many open files\n", .exit_status = 1},
	{.name = "loop_device_on_a_loop_device_over_the_image_is_stdout", .run = {.argv = {"vantrel", "@self"}, .how = output::stacked_loop_device, .file = "self"},
	 .err = good_found + itself, .exit_status = 1, .file_after = good_image},
	{.name = "loop_device_on_a_loop_device_over_a_copy_is_stdout", .run = {.argv = {"vantrel", "@self"}, .how = output::stacked_loop_device, .file = "stacked_loop_copy"},
	 .err = good_found, .file_after = small_payload + good_image.substr(small_payload.size())},
	{.name = "loop_chain_three_deep_over_the_image_is_stdout", .run = {.argv = {"vantrel", "@self"}, .how = output::stacked_loop_device, .file = "self", .loops = 3},
	 .err = good_found + itself, .exit_status = 1, .file_after = good_image},
	{.name = "loop_chain_eight_deep_over_the_image_is_stdout", .run = {.argv = {"vantrel", "@self"}, .how = output::stacked_loop_device, .file = "self", .loops = 8},
	 .err = good_found + itself, .exit_status = 1, .file_after = good_image},
	// Deeper than vantrel follows: it cannot tell, and so writes nothing.
	{.name = "loop_chain_nine_deep_over_a_copy_is_stdout", .run = {.argv = {"vantrel", "@self"}, .how = output::stacked_loop_device, .file = "deep_loop_copy", .loops = 9},
	 .err = good_found + maybe_itself, .exit_status = 1, .file_after = good_image},
	// Without /sys, or with no descriptor left to read it, the way down a
	// stack cannot be followed: over the image or over another file alike.
	{.name = "loop_device_on_a_loop_device_over_the_image_is_stdout_without_sys", .run = {.argv = {"vantrel", "@self"}, .how = output::stacked_loop_device, .setup = child::no_sys, .file = "self"},
	 .err = good_found + maybe_itself, .exit_status = 1, .file_after = good_image},
	{.name = "loop_device_on_a_loop_device_over_a_copy_is_stdout_without_sys", .run = {.argv = {"vantrel", "@self"}, .how = output::stacked_loop_device, .setup = child::no_sys, .file = "loop_copy_without_sys"},
	 .err = good_found + maybe_itself, .exit_status = 1, .file_after = good_image},
	{.name = "loop_device_on_a_loop_device_over_the_image_is_stdout_four_descriptors", .run = {.argv = {"vantrel", "@self"}, .how = output::stacked_loop_device, .setup = child::four_descriptors, .file = "self"},
	 .err = good_found + maybe_itself, .exit_status = 1, .file_after = good_image},
	{.name = "loop_device_on_a_loop_device_over_the_image_is_stderr", .run = {.argv = {"vantrel", "@self"}, .err = errors::stacked_loop_device, .file = "self"},
	 .exit_status = 1, .file_after = good_image},
	{.name = "loop_device_on_a_loop_device_over_the_image_is_stderr_without_sys", .run = {.argv = {"vantrel", "@self"}, .err = errors::stacked_loop_device, .setup = child::no_sys, .file = "self"},
	 .exit_status = 1, .file_after = good_image},
	// The image cannot be opened, and its name is all there is to match.
	{.name = "loop_device_on_a_loop_device_over_the_image_is_stderr_three_descriptors", .run = {.argv = {"vantrel", "@self"}, .err = errors::stacked_loop_device, .setup = child::three_descriptors, .file = "self"},
	 .exit_status = 1, .file_after = good_image},
	{.name = "loop_device_on_a_loop_device_over_a_copy_is_stderr", .run = {.argv = {"vantrel", "@self"}, .err = errors::stacked_loop_device, .file = "stderr_loop_copy"},
	 .out = small_payload, .file_after = good_found + good_image.substr(good_found.size())},
	{.name = "copy_of_image_is_stdout", .run = {.argv = {"vantrel", "@self"}, .how = output::file_append, .file = "copy"},
	 .err = good_found, .file_after = good_image + small_payload},
	// Sent by a process, not a fault of the mapping: the run ends by it.
	{.name = "sigbus_sent_while_writing", .run = {.argv = {"vantrel", "@two_chunks"}, .how = output::unread_pipe_then_sigbus},
	 .err = found(7, "1000", "200000"), .exit_status = -1, .signal = SIGBUS},
	{.name = "old_kernel_payload_of_a_chunk_and_a_half", .run = {.argv = {"vantrel", "@chunk_and_a_half"}, .setup = child::old_kernel},
	 .out = chunk_and_a_half, .err = found(4, "c34", "180003")},
	// Cut 100 bytes short of its end, inside the last page, while vantrel
	// is some MiB behind: what it writes there is not the image's.
	{.name = "image_cut_in_its_last_page", .run = {.argv = {"vantrel", "@eight_mib"}, .image_change = change::cut, .change_after = chunk, .cut_to = eight_mib_image_size - 100},
	 .out = eight_mib_cut_in_last_page, .err = eight_mib_found + unreadable, .exit_status = 1},
	// A pipe narrower than a chunk is widened to one; never narrowed.
	{.name = "pipe_widened_to_a_chunk", .run = {.argv = {"vantrel", "@chunk_and_a_half"}},
	 .out = chunk_and_a_half, .err = found(4, "c34", "180003"), .pipe_size_after = int{chunk}},
	{.name = "pipe_widened_to_the_payload", .run = {.argv = {"vantrel", "@kib_200"}},
	 .out = kib_200, .err = found(7, "1000", "32000"), .pipe_size_after = 200 << 10, .pipe_size_at_least = true},
	{.name = "wide_pipe_left_as_it_is", .run = {.argv = {"vantrel", "@kib_200"}, .pipe_size = int{chunk}},
	 .out = kib_200, .err = found(7, "1000", "32000"), .pipe_size_after = int{chunk}},
	{.name = "payload_that_fits_leaves_the_pipe", .run = {.argv = {"vantrel", "@good"}}, .out = small_payload, .err = good_found, .pipe_size_after = default_pipe_size},
	{.name = "pipe_that_cannot_be_widened", .run = {.argv = {"vantrel", "@chunk_and_a_half"}, .setup = child::cannot_widen_pipe},
	 .out = chunk_and_a_half, .err = found(4, "c34", "180003"), .pipe_size_after = default_pipe_size},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(runs, vantrel_run, testing::ValuesIn(run_cases),
			 [](const auto &row) { return std::string(row.param.name); });

// A payload over 2 GiB from a sparse file, read back through a pipe.
TEST_F(vantrel_run, payload_over_2_gib_is_written_whole)
{
	const std::uint32_t length = 0x80001000;
	const std::string path = in_fixtures("big");
	write_sparse_file(path, off_t{0x1000} + length, make_image(0, 0xe00, length, 0x1005, "BEGIN", 0x1000), "END!");

	const run_result r = start({.argv = {"vantrel", path}});
	unlink(path.c_str());
	EXPECT_EQ(r.err, found(0, "1000", "80001000"));
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out_bytes, length);
	EXPECT_TRUE(r.out.starts_with("BEGIN"));
	EXPECT_TRUE(r.out_tail.ends_with("END!"));
	// Written pages leave the mapping: memory does not grow with the payload.
	EXPECT_GT(r.peak_rss_kib, 0);
	EXPECT_LT(r.peak_rss_kib, 256 << 10);
}

// The image cut short under a running vantrel, on this kernel and as on
// kernels before 5.14, which find the cut only inside write.
class image_cut_while_writing : public testing::TestWithParam<child> {
      protected:
	void SetUp() override
	{
		if (GetParam() == child::old_kernel) {
			if (const std::string why = why_no_seccomp(); !why.empty())
				GTEST_SKIP() << why;
		}
	}
};

// The pages past the new end are gone from the mapping, and what vantrel has
// not yet written of them is never written.
TEST_P(image_cut_while_writing, into_a_pipe)
{
	constexpr off_t cut_size = 4 << 20;
	const std::string payload = pattern(32 << 20);
	const std::string path = in_fixtures("cut");
	write_file(path, make_image(3, 0x200, static_cast<std::uint32_t>(payload.size()), 0xa00 + payload.size(),
				    payload, 0xa00));

	const run_result r = start({.argv = {"vantrel", path},
				    .setup = GetParam(),
				    .image_change = change::cut,
				    .change_after = chunk,
				    .cut_to = cut_size});
	EXPECT_EQ(r.err, found(3, "a00", "2000000") + unreadable);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_GE(r.out_bytes, chunk);
	EXPECT_LE(r.out_bytes, std::uint64_t{cut_size} - 0xa00);
	EXPECT_TRUE(r.out == payload.substr(0, r.out.size())) << "standard output is not the payload's start";
}

// A socket copies tens of KiB at a time, all or nothing: a write that meets
// the cut fails where the image's own page still reads, and the image is to
// blame all the same.
TEST_P(image_cut_while_writing, ahead_of_a_socket)
{
	const std::string path = in_fixtures("cut");
	write_file(path, eight_mib_image);

	const run_result r = start({.argv = {"vantrel", path}, .how = output::socket_then_cut, .setup = GetParam()});
	EXPECT_EQ(r.err, eight_mib_found + unreadable);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_LT(r.out_bytes, eight_mib.size());
	EXPECT_TRUE(r.out == eight_mib.substr(0, r.out.size())) << "standard output is not the payload's start";
}

std::string kernel_name(child setup)
{
	return setup == child::plain ? "this_kernel" : "old_kernel";
}

} // namespace

// Beside child, where the test listings look for it.
void PrintTo(child setup, std::ostream *os)
{
	*os << kernel_name(setup);
}

namespace {

INSTANTIATE_TEST_SUITE_P(kernels, image_cut_while_writing, testing::Values(child::plain, child::old_kernel),
			 [](const auto &kernel) { return kernel_name(kernel.param); });

// The image changed under a running vantrel, its size as before: what it
// writes past the change is of another image, or zeros.
class image_changed_while_writing : public testing::TestWithParam<image_change_case> {};

TEST_P(image_changed_while_writing, is_reported)
{
	const std::string path = in_fixtures("changed");
	write_file(path, eight_mib_image);
	if (GetParam().how == change::hole_punched) {
		const int fd = open(path.c_str(), O_WRONLY);
		const bool punches = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 0x1000) == 0;
		close(fd);
		write_file(path, eight_mib_image);
		if (!punches)
			GTEST_SKIP() << "this file system cannot punch holes: " << std::strerror(errno);
	}

	const run_result r = start({.argv = {"vantrel", path},
				    .image_change = GetParam().how,
				    .change_after = chunk,
				    .cut_to = GetParam().cut_to});
	EXPECT_EQ(r.err, eight_mib_found + changed);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out_bytes, eight_mib.size());
	EXPECT_TRUE(r.out.substr(0, chunk) == eight_mib.substr(0, chunk))
		<< "the first MiB, read before the change, differs";
	if (GetParam().bytes_kept) {
		EXPECT_TRUE(r.out == eight_mib) << "the payload differs, though its bytes never changed";
	} else {
		EXPECT_FALSE(r.out == eight_mib) << "the change never reached the output";
	}
}

const image_change_case image_changes[] = {
	{"rewritten_in_place", change::rewritten_in_place},
	{"truncated_and_rewritten", change::replaced},
	{"cut_and_grown_back", change::cut_and_grown_back, 0xa00 + 2 * chunk},
	{"hole_punched", change::hole_punched},
	// Told by the change time alone: size and modification time are as before.
	{"rewritten_with_its_modification_time_put_back", change::rewritten_mtime_kept},
	// Reported as tar does: the payload is whole, but nothing says so.
	{"mode_changed", change::mode_changed, -1, true},
};

INSTANTIATE_TEST_SUITE_P(changes, image_changed_while_writing, testing::ValuesIn(image_changes),
			 [](const auto &row) { return std::string(row.param.name); });

// Waiting for a late reader is waiting in poll, not trying again and again.
TEST_F(vantrel_run, late_nonblocking_reader_costs_little_cpu)
{
	const run_result r = start({.argv = {"vantrel", in_fixtures("two_chunks")}, .how = output::nonblocking_pipe});
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out_bytes, two_chunks.size());
	EXPECT_LT(r.cpu_seconds, late_reader_wait_us / 1e6 / 3);
}

// The child gets descriptors 0, 1 and 2 as from a shell, and vantrel's image
// takes the lowest free one.
TEST_F(vantrel_run, runs_with_standard_descriptors_and_the_image)
{
	if (emulated)
		GTEST_SKIP() << "the emulator holds descriptors of its own";
	const run_result r =
		start({.argv = {"vantrel", in_fixtures("two_chunks")}, .how = output::unread_pipe_then_sigbus});
	EXPECT_EQ(r.descriptors, "0 1 2 3");
	EXPECT_EQ(r.signal, SIGBUS);
}

} // namespace
