// SPDX-License-Identifier: MIT
// The run harness of the end-to-end tests: runs the built vantrel or
// vantrel-unpack as a user would, spawned with an argument vector, its
// standard output and standard error captured, its status read back.
#ifndef VANTREL_TESTS_HARNESS_HPP
#define VANTREL_TESTS_HARNESS_HPP

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#ifndef VANTREL_EMULATOR
#define VANTREL_EMULATOR ""
#endif
#ifndef VANTREL_STATIC
#define VANTREL_STATIC 0
#endif

// Where standard output of the run goes, and what the test does with it while
// vantrel runs: each value's plan, in harness.cpp, says all of it. A pipe or
// socket is then read to its end.
enum class output {
	pipe,			 // read as fast as it comes
	nonblocking_pipe,	 // O_NONBLOCK from the start; read only after late_by
	pipe_turns_nonblocking,	 // the test, which shares it, sets O_NONBLOCK once vantrel waits in write
	pipe_flag_flipped,	 // another process sets and clears O_NONBLOCK on it over and over; read slowly
	pipe_with_rival,	 // non-blocking, and another writer races vantrel for its room; read slowly
	unread_pipe_then_sigbus, // never read; SIGBUS sent once vantrel waits in write
	reader_gone,		 // a pipe whose read end is already closed
	socket_then_cut,	 // an AF_UNIX stream socket; the image cut 12 KiB past what it holds once vantrel waits
	dev_full,		 // every write fails with ENOSPC
	closed,			 // descriptor 1 is not open
	terminal,		 // the slave side of a pseudo-terminal
	file_read_write,	 // the row's file, as by 1<>FILE
	file_append,		 // the row's file, as by >>FILE
	loop_device,		 // a loop device over the row's file
	stacked_loop_device,	 // loops loop devices, each on the one below, the lowest over the row's file
	unbound_loop_device,	 // a loop device with no file behind it
	zram_device,		 // a zram device of 1 MiB, added for the run and given back after it
	datagram_socket,	 // an AF_UNIX datagram socket, whose messages are far smaller than a chunk
	nonblocking_append_socket, // an AF_UNIX stream socket, O_NONBLOCK and O_APPEND; read only after a while
};

// Where standard error of the run goes.
enum class errors {
	pipe,		     // read by the test
	output,		     // where standard output goes, as by 2>&1
	file_read_write,     // the row's file, as by 2<>FILE
	stacked_loop_device, // as output::stacked_loop_device
};

// What happens to the image once the test has read change_after bytes of a
// pipe and vantrel waits in write again.
enum class change {
	none,
	cut,		      // truncated to cut_to bytes
	rewritten_in_place,   // every byte of the payload written anew, as dd conv=notrunc does
	replaced,	      // truncated to nothing, then written anew, as cp does
	cut_and_grown_back,   // truncated to cut_to bytes, then back to its size, zeros past the cut
	hole_punched,	      // the payload's second half punched out, its size kept
	rewritten_mtime_kept, // rewritten in place, then its modification time put back, as cp -p does
	mode_changed,	      // chmod: the bytes as they were, the change time moved on
};

// How the child is set up besides its descriptors: each value's plan, in
// harness.cpp, says how, and why it cannot be had here.
enum class child {
	plain,
	unprivileged,	   // as nobody, when the test runs as root
	old_kernel,	   // madvise(MADV_POPULATE_READ) fails with EINVAL, as before Linux 5.14
	cannot_widen_pipe, // fcntl(F_SETPIPE_SZ) fails with EPERM, as at the user's pipe memory limit
	three_descriptors, // RLIMIT_NOFILE 3: no descriptor left for the image
	four_descriptors,  // RLIMIT_NOFILE 4: the image's, then none
	no_sys,		   // /sys unmounted, in a private mount namespace of the child's own
	writes_too_long,   // every write to standard output fails with EMSGSIZE
	loop_unasked,	   // ioctl(LOOP_GET_STATUS64) fails with EACCES, as where Landlock forbids it
	small_file_size,   // RLIMIT_FSIZE 16 bytes, as by the caller's ulimit -f
	filter_in_place,   // a seccomp filter that allows every call, as a container engine's
	// Filters in place that stand in the way of the decoder's own.
	seccomp_refused,	     // prctl(PR_SET_SECCOMP) fails with EPERM
	seccomp_missing,	     // prctl(PR_SET_SECCOMP) fails with ENOSYS, as without seccomp
	seccomp_faked,		     // prctl(PR_SET_SECCOMP) returns 0 and does nothing
	no_new_privs_refused,	     // prctl(PR_SET_NO_NEW_PRIVS) fails with EPERM, its filter set as root without it
	no_new_privs_refused_nobody, // the same, then as nobody
	// As runc sets a container's: allowing every call, without no_new_privs;
	// then as nobody.
	filter_as_root_then_nobody,
	engine_profile,	     // a container engine's default profile: the calls it refuses fail with EPERM
	no_close_range,	     // close_range fails with ENOSYS, as before Linux 5.9
	proc_unreadable,     // opening a file with O_CLOEXEC, as /proc/self's are, fails with EACCES
	no_death_signal,     // prctl(PR_SET_PDEATHSIG) fails with EINVAL
	small_address_space, // RLIMIT_AS 64 MiB, as by ulimit -v 65536
	flags_unreadable,    // fcntl(F_GETFL) fails with EIO
	// The parent's end of the channel, descriptor 4 once the image is 3.
	channel_ends_early,  // its read gives end-of-file
	channel_reset,	     // its read fails with ECONNRESET
	channel_broken,	     // its send fails with EPIPE
	channel_interrupted, // its read fails with EINTR, again and again
};

struct run_result {
	std::string out;
	std::string out_tail;
	std::uint64_t out_bytes = 0;
	std::string err;
	int exit_status = -1; // -1 when ended by a signal
	int signal = 0;
	long peak_rss_kib = 0; // of the program's own memory, as last seen while it wrote
	long max_rss_kib = 0;  // ru_maxrss: its children's too, and what it held of the test's before exec
	double cpu_seconds = 0;
	long context_switches = 0;	 // voluntary, its children's too: each wait for the other side is one
	int pipe_size = 0;		 // of a pipe output, seen from the test's end once vantrel has gone
	std::string descriptors;	 // of an unread_pipe_then_sigbus run, while it waits
	std::uint64_t rival_bytes = 0;	 // what the rival writer wrote, left out of `out`
	std::string decoder_seccomp;	 // vantrel-unpack's decoding child's Seccomp mode, while it waits
	std::string decoder_descriptors; // what the decoding child holds then, as "socket"
	std::string decoder_filters;	 // its Seccomp_filters then, empty before Linux 5.9
	std::string decoder_cpu_limit;	 // its "Max cpu time" soft limit then, as "14"
	std::string decoder_memory;	 // the markers of marked_environment found in its memory then
	int children_left = 0;		 // of vantrel-unpack's, a second after it ended
};

// One run: the program and its command line, where its output goes, and
// what happens to the image on the way. "@name" in argv and path stands for
// the fixture of that name.
struct run_setup {
	std::vector<std::string> argv;
	const char *program = VANTREL_PATH; // a table's rows run the table's
	output how = output::pipe;
	errors err = errors::pipe;
	child setup = child::plain;
	bool stdin_closed = false;
	bool sigpipe_ignored = false;
	bool sigchld_ignored = false;
	bool sigpipe_blocked = false;
	std::vector<std::string> env = {}; // NAME=value, set for the run
	const char *file = nullptr;	   // the fixture that the file outputs and errors write to
	int loops = 2;			   // how many loop devices a stacked_loop_device stacks
	useconds_t late_by = 0;		   // how long a nonblocking_pipe is left unread; 0: late_reader_wait_us
	int pipe_size = 0;		   // the pipe's width before the run; 0 as the kernel makes it
	// Once the test has read change_after bytes of a pipe and vantrel waits
	// again, the image (the last argument) is changed.
	change image_change = change::none;
	std::uint64_t change_after = 0;
	off_t cut_to = -1;
	const char *path = nullptr; // PATH for the run, else the test's
	// Once vantrel-unpack's decoding child waits, it is looked
	// at; then this signal is sent to vantrel-unpack, the child stopped
	// first, or SIGKILL to the child itself.
	bool watch_decoder = false;
	int kill_signal = 0;
	bool kill_decoder = false;
	bool sighup_ignored = false;	  // as under nohup
	bool hangup = false;		  // once the child waits, SIGHUP to vantrel-unpack and its child
	bool stop_decoder = false;	  // once the child waits, SIGSTOP to it, never continued
	unsigned stop_run_for = 0;	  // once the child waits, both stopped for this many seconds, as by Ctrl-Z
	bool read_decoder_memory = false; // once the child waits, its memory is searched for the markers
};

// Variables and an argument, each holding a marker, that a run may be given
// to see whether its decoding child still holds them.
inline const std::vector<std::string> marked_environment = {
	"VANTREL_MARK=marked-variable-c0ffee",
	"LD_LIBRARY_PATH=/marked-library-path-c0ffee",
	"GLIBC_TUNABLES=glibc.malloc.tcache_count=7:glibc.marked.tunable=c0ffee",
};
inline const std::vector<std::string> memory_markers = {"marked-variable-c0ffee",  "marked-library-path-c0ffee",
							"marked.tunable=c0ffee",   "marked-argument-c0ffee",
							"marked-directory-c0ffee", "marked-program-c0ffee"};

// How much of a row's `out` the run writes.
enum class written {
	whole,
	prefix, // a first part of it, cut at any point: a run ended midway
};

// A row of a table: the run, then what it must give. A row names only
// what is its own; the rest is a run on the good image into a pipe that
// writes nothing and succeeds.
struct run_case {
	const char *name;
	run_setup run;
	std::string out = {};
	written out_written = written::whole;
	std::string err = {};
	int exit_status = 0;
	int signal = 0;
	std::string file_after = {};	       // what the run's file then holds
	int pipe_size_after = 0;	       // the pipe's width after the run; 0 unchecked
	bool pipe_size_at_least = false;       // pipe_size_after is a floor: the kernel rounds up
	const char *decoder_seccomp = nullptr; // the decoding child's mode, as "1"; null unchecked
	const char *decoder_filters = nullptr; // its Seccomp_filters, where the kernel counts them
	const char *decoder_cpu_limit = nullptr;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const run_case &c, std::ostream *os);

// Runs the row with `program`, or skips it where it cannot run, and checks
// what it gave.
void check_run(const char *program, const run_case &c);

// The image changed under a running program, its size as before.
struct image_change_case {
	const char *name;
	change how;
	off_t cut_to = -1;
	bool bytes_kept = false; // the change leaves the payload as it was: what is written is whole
};

void PrintTo(const image_change_case &c, std::ostream *os);

// The fixture directory, made once for every test of the process: the
// shared fixtures here, each test program's own in make().
class fixtures : public testing::Environment {
      public:
	void SetUp() override;
	void TearDown() override;

      protected:
	virtual void make() = 0;
};

extern std::string fixture_dir;
std::string in_fixtures(std::string_view name);
void write_file(const std::string &path, std::string_view bytes, mode_t mode = 0644);
std::string read_file(const std::string &path);
void put_le32(std::string &image, std::size_t at, std::uint32_t value);

// An image of `size` bytes of filler with the three header fields set and
// `payload` placed at `payload_at`.
std::string make_image(std::uint8_t setup_sects, std::uint32_t payload_offset, std::uint32_t payload_length,
		       std::size_t size, std::string_view payload = {}, std::size_t payload_at = 0);
std::string pattern(std::size_t size);
// A sparse file of `size` bytes, zeros but for `head` at its start and
// `tail` at its end.
void write_sparse_file(const std::string &path, off_t size, std::string_view head, std::string_view tail = {});

// Starts the program as `run` says and returns what it wrote and how it ended.
run_result start(const run_setup &run);

// Why `run` cannot be tried here, or empty when it can.
std::string why_not_here(const run_setup &run);

// Why no seccomp filter can be set up here, or empty when one can.
std::string why_no_seccomp();

// Why the decoder sets no filter of its own here, under one in place, or
// empty when it does.
std::string why_no_decoder_filter();

// Sets a seccomp filter that allows every call, as a container engine's
// allows what it allows: false where none can be set up.
bool allow_every_call();

// Why seccomp's strict mode cannot be set up here, or empty when it can.
std::string why_no_strict_mode();

// The three lines of a run of vantrel that found its payload.
std::string found(int setup_sects, std::string_view offset, std::string_view length);

// vantrel writes 1 MiB at a time, and widens a pipe to as much.
constexpr std::size_t chunk = 1 << 20;
// How long a reader that starts late keeps from reading.
constexpr useconds_t late_reader_wait_us = 300 * 1000;

// Inline, so that each is made before the tables that copy it.
inline const std::string small_payload("\x28\xb5\x2f\xfdpayload\0with\0nuls\n\xff", 24);
// setup_sects 4: the kernel starts at 5 * 512 = 0xa00.
inline const std::string good_image = make_image(4, 0x1234, 24, 0x2000, small_payload, 0xa00 + 0x1234);
// Straddles a page boundary and ends in the middle of a chunk.
inline const std::string chunk_and_a_half = pattern(chunk + chunk / 2 + 3);
inline const std::string eight_mib = pattern(8 << 20);

// Whether qemu-user runs the programs.
extern const bool emulated;

#endif
