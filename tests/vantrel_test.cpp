// SPDX-License-Identifier: MIT
// Runs the built vantrel as a user would: spawned with an argument vector,
// its standard output and standard error captured, its status read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#ifndef VANTREL_EMULATOR
#define VANTREL_EMULATOR ""
#endif

namespace {

// Where standard output of the run goes.
enum class output {
	pipe,		  // read by the test as fast as it comes
	slow_nonblocking, // a non-blocking pipe whose reader starts late
	dev_full,	  // every write fails with ENOSPC
	closed,		  // descriptor 1 is not open
	reader_gone,	  // a pipe whose read end is already closed
	reader_gone_sigpipe_ignored,
	terminal,		 // the slave side of a pseudo-terminal
	pipe_cut_image,		 // a pipe; after its first MiB the image is cut short
	file_read_write,	 // the row's file, as by 1<>FILE
	file_append,		 // the row's file, as by >>FILE
	stdin_and_stdout_closed, // descriptors 0 and 1 are not open
	full_pipe_then_sigbus,	 // a pipe never read; SIGBUS sent once vantrel waits on it
};

// How the child is set up besides its descriptors.
enum class child {
	plain,
	unprivileged, // as nobody, when the test runs as root
	old_kernel,   // madvise(MADV_POPULATE_READ) fails with EINVAL, as before Linux 5.14
};

struct run_result {
	std::string out;
	std::string out_tail;
	std::uint64_t out_bytes = 0;
	std::string err;
	int exit_status = -1; // -1 when ended by a signal
	int signal = 0;
	long peak_rss_kib = 0;
	double cpu_seconds = 0;
	std::string descriptors; // of a full_pipe_then_sigbus run, while it waits
};

std::string fixture_dir;

std::string in_fixtures(std::string_view name)
{
	return fixture_dir + "/" + std::string(name);
}

void write_file(const std::string &path, std::string_view bytes, mode_t mode = 0644)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
	ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
	for (std::size_t done = 0; done < bytes.size();) {
		ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
		ASSERT_GT(n, 0) << path << ": " << std::strerror(errno);
		done += static_cast<std::size_t>(n);
	}
	ASSERT_EQ(fchmod(fd, mode), 0);
	ASSERT_EQ(close(fd), 0);
}

void put_le32(std::string &image, std::size_t at, std::uint32_t value)
{
	for (int i = 0; i < 4; i++)
		image[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// An image of `size` bytes of filler with the three header fields set and
// `payload` placed at `payload_at`.
std::string make_image(std::uint8_t setup_sects, std::uint32_t payload_offset, std::uint32_t payload_length,
		       std::size_t size, std::string_view payload = {}, std::size_t payload_at = 0)
{
	std::string image(size, '\x5a');
	image[0x1f1] = static_cast<char>(setup_sects);
	put_le32(image, 0x248, payload_offset);
	put_le32(image, 0x24c, payload_length);
	image.replace(payload_at, payload.size(), payload);
	return image;
}

std::string pattern(std::size_t size)
{
	std::string bytes(size, '\0');
	for (std::size_t i = 0; i < size; i++)
		bytes[i] = static_cast<char>(i * 7 + i / 251);
	return bytes;
}

const std::string small_payload("\x28\xb5\x2f\xfdpayload\0with\0nuls\n\xff", 24);
// setup_sects 4: the kernel starts at 5 * 512 = 0xa00.
const std::string good_image = make_image(4, 0x1234, 24, 0x2000, small_payload, 0xa00 + 0x1234);
const std::string mib_payload = pattern(1 << 20);

// vantrel writes 1 MiB at a time.
constexpr std::size_t chunk = 1 << 20;
const std::string chunk_and_a_half = pattern(chunk + chunk / 2 + 3);
const std::string two_chunks = pattern(2 * chunk).substr(5) + "tail!";

[[noreturn]] void child_fail(const char *what)
{
	dprintf(2, "test child: %s: %s\n", what, std::strerror(errno));
	_exit(127);
}

// The size that output::pipe_cut_image cuts the image to.
constexpr off_t cut_size = 4 << 20;

// How long output::slow_nonblocking keeps its reader from reading.
constexpr useconds_t slow_reader_wait_us = 300 * 1000;

const bool emulated = std::string_view(VANTREL_EMULATOR) != "";

// Whether child::old_kernel can be set up: a seccomp filter of this
// process's own architecture, which a vantrel under qemu-user would not be.
#if defined(__x86_64__)
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_I386;
#else
constexpr std::uint32_t seccomp_arch = 0;
#endif
const bool old_kernel_possible = seccomp_arch != 0 && !emulated;

// Makes madvise(..., MADV_POPULATE_READ) fail with EINVAL, as kernels before
// 5.14 answer it, for this process and what it executes.
void fake_old_kernel()
{
	struct sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccomp_arch, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 0, 3),
		// The advice's low 32 bits; both architectures are little-endian.
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_POPULATE_READ, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) < 0)
		child_fail("seccomp");
}

// What a shell hands a command: descriptors 0, 1 and 2, nothing else. The
// test runner's own (CTest's log, the other ends of the pipes) close on exec.
void only_standard_descriptors()
{
	if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
		return;
	for (int fd = 3; fd < 4096; fd++)
		fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Waits, up to 10 s, until `pid` sleeps in a system call.
void wait_until_asleep(pid_t pid)
{
	const std::string path = "/proc/" + std::to_string(pid) + "/stat";
	for (int i = 0; i < 1000; i++) {
		char stat[512] = {};
		int fd = open(path.c_str(), O_RDONLY);
		const ssize_t n = fd < 0 ? -1 : read(fd, stat, sizeof stat - 1);
		close(fd);
		const char *state = n > 0 ? std::strrchr(stat, ')') : nullptr;
		if (state && state[1] == ' ' && state[2] == 'S')
			return;
		usleep(10 * 1000);
	}
	ADD_FAILURE() << "the child never waited";
}

// The open descriptors of `pid`, in order, as "0 1 2".
std::string descriptors_of(pid_t pid)
{
	std::vector<int> fds;
	DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if (!dir)
		return "(unknown)";
	while (const dirent *entry = readdir(dir))
		if (entry->d_name[0] != '.')
			fds.push_back(std::atoi(entry->d_name));
	closedir(dir);
	std::sort(fds.begin(), fds.end());
	std::string list;
	for (int fd : fds) {
		if (!list.empty())
			list += ' ';
		list += std::to_string(fd);
	}
	return list;
}

// Opens a pseudo-terminal: returns its slave side and sets `master`, or
// returns -1.
int open_terminal(int &master)
{
	master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master < 0)
		return -1;
	const int slave = grantpt(master) < 0 || unlockpt(master) < 0 ? -1 : open(ptsname(master), O_RDWR | O_NOCTTY);
	if (slave < 0)
		close(master);
	return slave;
}

// Starts vantrel with `argv` (argv[0] included; empty for an empty vector)
// and returns what it wrote and how it ended. The file outputs write to
// `out_file`.
run_result run(const std::vector<std::string> &argv, output how = output::pipe, child setup = child::plain,
	       const std::string &out_file = {})
{
	int out[2], err[2];
	if (pipe(out) < 0 || pipe(err) < 0)
		ADD_FAILURE() << "pipe: " << std::strerror(errno);
	if (how == output::terminal) {
		// The parent reads the master side as it would a pipe's read end.
		close(out[0]);
		close(out[1]);
		out[1] = open_terminal(out[0]);
		if (out[1] < 0) {
			ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
			return {};
		}
	}
	if (how == output::reader_gone || how == output::reader_gone_sigpipe_ignored)
		close(out[0]);
	if (how == output::slow_nonblocking)
		fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);

	const pid_t pid = fork();
	if (pid == 0) {
		int in = open(in_fixtures("good").c_str(), O_RDONLY);
		if (in < 0 || dup2(in, 0) < 0 || dup2(err[1], 2) < 0)
			child_fail("stdin/stderr");
		switch (how) {
		case output::dev_full: {
			int full = open("/dev/full", O_WRONLY);
			if (full < 0 || dup2(full, 1) < 0)
				child_fail("/dev/full");
			break;
		}
		case output::closed:
			close(1);
			break;
		case output::stdin_and_stdout_closed:
			close(0);
			close(1);
			break;
		case output::file_read_write:
		case output::file_append: {
			const int flags = how == output::file_append ? O_WRONLY | O_APPEND : O_RDWR;
			int file = open(out_file.c_str(), flags);
			if (file < 0 || dup2(file, 1) < 0)
				child_fail(out_file.c_str());
			break;
		}
		case output::reader_gone_sigpipe_ignored:
			signal(SIGPIPE, SIG_IGN);
			[[fallthrough]];
		default:
			if (dup2(out[1], 1) < 0)
				child_fail("stdout");
		}
		if (chdir(fixture_dir.c_str()) < 0)
			child_fail("chdir");
		only_standard_descriptors();
		// A SIGBUS row would leave a core file behind.
		const struct rlimit no_core = {0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		if (setup == child::old_kernel)
			fake_old_kernel();

		// The unprivileged child runs the fixture directory's copy of the
		// program, which is executable by all under any umask, through a
		// descriptor, so that it needs to search no directory.
		std::string program = VANTREL_PATH;
		int exe = -1;
		if (setup == child::unprivileged) {
			exe = open(in_fixtures("vantrel").c_str(), O_PATH | O_CLOEXEC);
			if (exe < 0)
				child_fail("open the program's copy");
			program = "/proc/self/fd/" + std::to_string(exe);
			if (geteuid() == 0 && (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0))
				child_fail("drop privileges");
		}

		std::vector<std::string> args = argv;
		std::string path = program;
		const std::string emulator = VANTREL_EMULATOR;
		if (!emulator.empty()) {
			// qemu's -0 sets the argument vector's first element.
			args.erase(args.begin(), args.begin() + (argv.empty() ? 0 : 1));
			args.insert(args.begin(), {emulator, "-0", argv.empty() ? "" : argv[0], program});
			path = emulator;
			// qemu opens the program by its /proc/self/fd name.
			if (exe >= 0)
				fcntl(exe, F_SETFD, 0);
		}
		std::vector<char *> c_args;
		for (std::string &arg : args)
			c_args.push_back(arg.data());
		c_args.push_back(nullptr);
		if (exe >= 0 && emulator.empty())
			fexecve(exe, c_args.data(), environ);
		else
			execv(path.c_str(), c_args.data());
		child_fail("exec");
	}

	close(out[1]);
	close(err[1]);
	run_result result;
	if (how == output::slow_nonblocking)
		usleep(slow_reader_wait_us);
	if (how == output::full_pipe_then_sigbus) {
		// The three lines come before the first write, which then waits
		// for a reader that never comes.
		char buf[4096];
		ssize_t n;
		while (std::count(result.err.begin(), result.err.end(), '\n') < 3 &&
		       (n = read(err[0], buf, sizeof buf)) > 0)
			result.err.append(buf, static_cast<std::size_t>(n));
		wait_until_asleep(pid);
		result.descriptors = descriptors_of(pid);
		kill(pid, SIGBUS);
	}
	std::vector<pollfd> fds = {{err[0], POLLIN, 0}};
	if (how == output::pipe || how == output::slow_nonblocking || how == output::terminal ||
	    how == output::pipe_cut_image)
		fds.push_back({out[0], POLLIN, 0});
	else if (how != output::reader_gone && how != output::reader_gone_sigpipe_ignored &&
		 how != output::full_pipe_then_sigbus)
		close(out[0]);
	while (!fds.empty()) {
		poll(fds.data(), fds.size(), -1);
		for (auto it = fds.begin(); it != fds.end();) {
			if (!it->revents) {
				++it;
				continue;
			}
			char buf[65536];
			const ssize_t n = read(it->fd, buf, sizeof buf);
			if (n <= 0) {
				close(it->fd);
				it = fds.erase(it);
				continue;
			}
			const std::string_view got(buf, static_cast<std::size_t>(n));
			if (it->fd == err[0]) {
				result.err += got;
			} else {
				// Keep the first 16 MiB and the last bytes; count them all.
				if (result.out.size() < (16u << 20))
					result.out += got;
				result.out_tail += got;
				if (result.out_tail.size() > 16)
					result.out_tail.erase(0, result.out_tail.size() - 16);
				const bool cut = how == output::pipe_cut_image && result.out_bytes < (1 << 20) &&
						 result.out_bytes + got.size() >= (1 << 20);
				result.out_bytes += got.size();
				if (cut && truncate(argv.back().c_str(), cut_size) < 0)
					ADD_FAILURE() << "truncate: " << std::strerror(errno);
			}
			++it;
		}
	}
	int status;
	struct rusage usage;
	wait4(pid, &status, 0, &usage);
	// Closed only now, so that the reader's going cannot end the run first.
	if (how == output::full_pipe_then_sigbus)
		close(out[0]);
	result.peak_rss_kib = usage.ru_maxrss;
	result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
			     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	if (WIFEXITED(status))
		result.exit_status = WEXITSTATUS(status);
	else
		result.signal = WTERMSIG(status);
	return result;
}

// The three lines of a run that found its payload.
std::string found(int setup_sects, std::string_view offset, std::string_view length)
{
	return "setup sectors " + std::to_string(setup_sects) + "\ncompressed_payload_offset " + std::string(offset) +
	       " (abs)\ncompressed_payload_length " + std::string(length) + "\n";
}

const std::string usage = "vantrel: usage: vantrel <bzImage>\n";
const std::string past_end = "vantrel: payload runs past the end of the image\n";
const std::string itself = "vantrel: standard output is the image itself\n";

std::string read_file(const std::string &path)
{
	std::string bytes;
	int fd = open(path.c_str(), O_RDONLY);
	char buf[65536];
	ssize_t n;
	while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
		bytes.append(buf, static_cast<std::size_t>(n));
	close(fd);
	return bytes;
}

struct run_case {
	const char *name;
	std::vector<std::string> argv; // "@name" stands for the fixture of that name
	output how;
	child setup;
	std::string out;
	std::string err;
	int exit_status;
	int signal;
	const char *out_file = nullptr; // the fixture that the file outputs write to
	std::string out_file_after = {};
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const run_case &c, std::ostream *os)
{
	*os << c.name;
}

class vantrel_run : public testing::TestWithParam<run_case> {
      public:
	static void SetUpTestSuite()
	{
		std::string dir = testing::TempDir() + "vantrel-test-XXXXXX";
		ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
		fixture_dir = dir;

		write_file(in_fixtures("vantrel"), read_file(VANTREL_PATH), 0755);
		write_file(in_fixtures("good"), good_image);
		write_file(in_fixtures("self"), good_image);
		ASSERT_EQ(link(in_fixtures("self").c_str(), in_fixtures("self_link").c_str()), 0)
			<< std::strerror(errno);
		write_file(in_fixtures("copy"), good_image);
		write_file(in_fixtures("unreadable"), make_image(4, 0x1234, 24, 0x2000, small_payload, 0x1c34), 0);
		write_file(in_fixtures("empty"), "");
		write_file(in_fixtures("one_byte"), "\x7f");
		write_file(in_fixtures("length_0"), make_image(2, 0x10, 0, 0x1000));
		write_file(in_fixtures("ends_at_end"), make_image(1, 0x100, 24, 0x518, small_payload, 0x500));
		write_file(in_fixtures("one_past_end"), make_image(1, 0x100, 25, 0x518, small_payload, 0x500));
		// 0xffffff00 + 256 * 512 wraps to 0x1ff00.
		write_file(in_fixtures("wraps"), make_image(255, 0xffffff00, 24, 0x1ff18, small_payload, 0x1ff00));
		write_file(in_fixtures("length_ffffffff"), make_image(4, 0, 0xffffffff, 0x2000));
		// Boot protocol 2.07 and older keep other data at 0x248.
		std::string old = make_image(4, 0xc0a80000, 0x7fff0000, 0x2000);
		old.replace(0x202, 6, "HdrS\x07\x02", 6);
		write_file(in_fixtures("protocol_2_07"), old);
		write_file(in_fixtures("mib"), make_image(0x1f, 0, 1 << 20, 0x4000 + (1 << 20), mib_payload, 0x4000));
		// Straddles a page boundary and ends in the middle of a chunk.
		write_file(in_fixtures("chunk_and_a_half"),
			   make_image(4, 0x234, static_cast<std::uint32_t>(chunk_and_a_half.size()),
				      0x1000 + chunk_and_a_half.size(), chunk_and_a_half, 0xc34));
		write_file(in_fixtures("two_chunks"), make_image(7, 0, static_cast<std::uint32_t>(two_chunks.size()),
								 0x1000 + two_chunks.size(), two_chunks, 0x1000));
		write_file(in_fixtures("-"), "");
		// Not empty, so that its size is not 0 on any file system, and
		// mmap refuses it for being a directory.
		ASSERT_EQ(mkdir(in_fixtures("directory").c_str(), 0755), 0);
		write_file(in_fixtures("directory/entry"), "");

		// Sparse: 5 GiB, all zeros, so header and payload are empty.
		int fd = open(in_fixtures("five_gib").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, off_t{5} << 30), 0) << std::strerror(errno);
		close(fd);
	}

	static void TearDownTestSuite()
	{
		std::string command = "rm -rf '" + fixture_dir + "'";
		EXPECT_EQ(std::system(command.c_str()), 0);
	}
};

TEST_P(vantrel_run, behaves)
{
	const run_case &c = GetParam();
	std::vector<std::string> argv;
	for (const std::string &arg : c.argv)
		argv.push_back(arg.starts_with("@") ? in_fixtures(arg.substr(1)) : arg);

	if (c.setup == child::old_kernel && !old_kernel_possible)
		GTEST_SKIP() << "no seccomp filter for vantrel under an emulator";
	if (c.how == output::terminal) {
		int master;
		const int slave = open_terminal(master);
		if (slave < 0)
			GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno)
				     << " (no devpts on /dev/pts?)";
		close(slave);
		close(master);
	}

	run_result r = run(argv, c.how, c.setup, c.out_file ? in_fixtures(c.out_file) : "");
	// qemu-user adds a line of its own when a signal that dumps core ends
	// the program.
	if (const std::size_t qemu = r.err.find("qemu: uncaught target signal"); emulated && qemu != r.err.npos)
		r.err.erase(qemu, r.err.find('\n', qemu) + 1 - qemu);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.exit_status, c.exit_status);
	EXPECT_EQ(r.signal, c.signal);
	EXPECT_EQ(r.out_bytes, c.out.size());
	EXPECT_TRUE(r.out == c.out) << "standard output differs from the payload";
	if (c.out_file) {
		EXPECT_TRUE(read_file(in_fixtures(c.out_file)) == c.out_file_after) << c.out_file << " differs";
	}
}

const bool ilp32 = sizeof(void *) == 4;

// One row a line, as a table reads.
// clang-format off
const run_case run_cases[] = {
	{"no_argument", {"vantrel"}, output::pipe, child::plain, "", usage, 1, 0},
	{"two_arguments", {"vantrel", "@good", "@good"}, output::pipe, child::plain, "", usage, 1, 0},
	{"prefix_is_last_component", {"/usr/local/bin/kx"}, output::pipe, child::plain, "", "kx: usage: vantrel <bzImage>\n", 1, 0},
	{"prefix_of_a_name_without_slash", {"kx", "no-such-file"}, output::pipe, child::plain, "",
	 "kx: open: No such file or directory\n", 1, 0},
	{"empty_argument_vector", {}, output::pipe, child::plain, "", ": usage: vantrel <bzImage>\n", 1, 0},
	{"option_like_name_is_a_path", {"vantrel", "-h"}, output::pipe, child::plain, "",
	 "vantrel: open: No such file or directory\n", 1, 0},
	// "-" is a file of that name here, and empty; standard input holds a good image.
	{"lone_hyphen_is_a_file", {"vantrel", "-"}, output::pipe, child::plain, "", "vantrel: mmap: Invalid argument\n", 1, 0},
	{"missing_file", {"vantrel", "@no-such-image"}, output::pipe, child::plain, "",
	 "vantrel: open: No such file or directory\n", 1, 0},
	{"unreadable_file", {"vantrel", "@unreadable"}, output::pipe, child::unprivileged, "", "vantrel: open: Permission denied\n", 1, 0},
	{"empty_file", {"vantrel", "@empty"}, output::pipe, child::plain, "", "vantrel: mmap: Invalid argument\n", 1, 0},
	{"directory", {"vantrel", "@directory"}, output::pipe, child::plain, "", "vantrel: mmap: No such device\n", 1, 0},
	{"one_byte_file", {"vantrel", "@one_byte"}, output::pipe, child::plain, "", found(0, "200", "0"), 0, 0},
	{"good_image", {"vantrel", "@good"}, output::pipe, child::plain, small_payload, found(4, "1c34", "18"), 0, 0},
	{"length_0", {"vantrel", "@length_0"}, output::pipe, child::plain, "", found(2, "610", "0"), 0, 0},
	{"payload_ends_at_the_end", {"vantrel", "@ends_at_end"}, output::pipe, child::plain, small_payload,
	 found(1, "500", "18"), 0, 0},
	{"payload_one_byte_past_the_end", {"vantrel", "@one_past_end"}, output::pipe, child::plain, "",
	 found(1, "500", "19") + past_end, 1, 0},
	{"offset_wraps", {"vantrel", "@wraps"}, output::pipe, child::plain, small_payload, found(255, "1ff00", "18"), 0, 0},
	{"length_ffffffff", {"vantrel", "@length_ffffffff"}, output::pipe, child::plain, "",
	 found(4, "a00", "ffffffff") + past_end, 1, 0},
	{"protocol_2_07", {"vantrel", "@protocol_2_07"}, output::pipe, child::plain, "",
	 found(4, "c0a80a00", "7fff0000") + past_end, 1, 0},
	{"five_gib_file", {"vantrel", "@five_gib"}, output::pipe, child::plain, "",
	 ilp32 ? "vantrel: mmap: Value too large for defined data type\n" : found(0, "200", "0"), ilp32 ? 1 : 0, 0},
	{"dev_full", {"vantrel", "@good"}, output::dev_full, child::plain, "",
	 found(4, "1c34", "18") + "vantrel: write: No space left on device\n", 1, 0},
	{"stdout_closed", {"vantrel", "@good"}, output::closed, child::plain, "",
	 found(4, "1c34", "18") + "vantrel: write: Bad file descriptor\n", 1, 0},
	{"reader_gone", {"vantrel", "@good"}, output::reader_gone, child::plain, "", found(4, "1c34", "18"), -1, SIGPIPE},
	{"reader_gone_sigpipe_ignored", {"vantrel", "@good"}, output::reader_gone_sigpipe_ignored, child::plain, "",
	 found(4, "1c34", "18") + "vantrel: write: Broken pipe\n", 1, 0},
	{"payload_of_a_chunk_and_a_half", {"vantrel", "@chunk_and_a_half"}, output::pipe, child::plain, chunk_and_a_half,
	 found(4, "c34", "180003"), 0, 0},
	{"payload_of_two_chunks", {"vantrel", "@two_chunks"}, output::pipe, child::plain, two_chunks,
	 found(7, "1000", "200000"), 0, 0},
	{"terminal", {"vantrel", "@good"}, output::terminal, child::plain, "",
	 found(4, "1c34", "18") + "vantrel: standard output is a terminal; redirect it to a file or a pipe\n", 1, 0},
	{"terminal_empty_payload", {"vantrel", "@length_0"}, output::terminal, child::plain, "", found(2, "610", "0"), 0, 0},
	{"nonblocking_slow_reader", {"vantrel", "@mib"}, output::slow_nonblocking, child::plain, mib_payload,
	 found(31, "4000", "100000"), 0, 0},
	// Descriptor 1 is then the image's own, read-only.
	{"stdout_closed_empty_payload", {"vantrel", "@length_0"}, output::closed, child::plain, "",
	 found(2, "610", "0"), 0, 0},
	// Nothing to write, and nothing to close.
	{"stdin_and_stdout_closed_empty_payload", {"vantrel", "@length_0"}, output::stdin_and_stdout_closed,
	 child::plain, "", found(2, "610", "0"), 0, 0},
	{"stdin_and_stdout_closed", {"vantrel", "@good"}, output::stdin_and_stdout_closed, child::plain, "",
	 found(4, "1c34", "18") + "vantrel: write: Bad file descriptor\n", 1, 0},
	{"image_is_stdout_read_write", {"vantrel", "@self"}, output::file_read_write, child::plain, "",
	 found(4, "1c34", "18") + itself, 1, 0, "self", good_image},
	{"image_is_stdout_append", {"vantrel", "@self"}, output::file_append, child::plain, "",
	 found(4, "1c34", "18") + itself, 1, 0, "self", good_image},
	{"hard_link_of_image_is_stdout", {"vantrel", "@self"}, output::file_append, child::plain, "",
	 found(4, "1c34", "18") + itself, 1, 0, "self_link", good_image},
	{"copy_of_image_is_stdout", {"vantrel", "@self"}, output::file_append, child::plain, "",
	 found(4, "1c34", "18"), 0, 0, "copy", good_image + small_payload},
	// Sent by a process, not a fault of the mapping: the run ends by it.
	{"sigbus_sent_while_writing", {"vantrel", "@mib"}, output::full_pipe_then_sigbus, child::plain, "",
	 found(31, "4000", "100000"), -1, SIGBUS},
	{"old_kernel_payload_of_a_chunk_and_a_half", {"vantrel", "@chunk_and_a_half"}, output::pipe, child::old_kernel,
	 chunk_and_a_half, found(4, "c34", "180003"), 0, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(runs, vantrel_run, testing::ValuesIn(run_cases),
			 [](const auto &row) { return std::string(row.param.name); });

// A payload over 2 GiB from a sparse file, read back through a pipe.
TEST_F(vantrel_run, payload_over_2_gib_is_written_whole)
{
	const std::uint32_t length = 0x80001000;
	const std::string path = in_fixtures("big");
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	const std::string head = make_image(0, 0xe00, length, 0x1005, "BEGIN", 0x1000);
	ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
	ASSERT_EQ(pwrite(fd, "END!", 4, off_t{0x1000} + length - 4), 4);
	close(fd);

	const run_result r = run({"vantrel", path});
	unlink(path.c_str());
	EXPECT_EQ(r.err, found(0, "1000", "80001000"));
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out_bytes, length);
	EXPECT_TRUE(r.out.starts_with("BEGIN"));
	EXPECT_TRUE(r.out_tail.ends_with("END!"));
	// Written pages leave the mapping: memory does not grow with the payload.
	EXPECT_LT(r.peak_rss_kib, 256 << 10);
}

// The file cut short under a running vantrel: the pages past the new end
// are gone from the mapping, and what vantrel has not yet written of them
// is never written. Kernels before 5.14 find that out inside write.
TEST_F(vantrel_run, image_cut_while_writing)
{
	for (child setup : {child::plain, child::old_kernel}) {
		SCOPED_TRACE(setup == child::plain ? "this kernel" : "old kernel");
		if (setup == child::old_kernel && !old_kernel_possible)
			continue;
		const std::string payload = pattern(32 << 20);
		const std::string path = in_fixtures("cut");
		write_file(path, make_image(3, 0x200, static_cast<std::uint32_t>(payload.size()),
					    0xa00 + payload.size(), payload, 0xa00));

		const run_result r = run({"vantrel", path}, output::pipe_cut_image, setup);
		EXPECT_EQ(r.err, found(3, "a00", "2000000") + "vantrel: image shrank or could not be read\n");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_GE(r.out_bytes, 1u << 20);
		EXPECT_LE(r.out_bytes, std::uint64_t{cut_size} - 0xa00);
		EXPECT_TRUE(r.out == payload.substr(0, r.out.size())) << "standard output is not the payload's start";
	}
}

// Waiting for a slow reader is waiting in poll, not trying again and again.
TEST_F(vantrel_run, slow_nonblocking_reader_costs_little_cpu)
{
	const run_result r = run({"vantrel", in_fixtures("mib")}, output::slow_nonblocking);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out_bytes, mib_payload.size());
	EXPECT_LT(r.cpu_seconds, slow_reader_wait_us / 1e6 / 3);
}

// The child gets descriptors 0, 1 and 2 as from a shell, and vantrel's image
// takes the lowest free one.
TEST_F(vantrel_run, runs_with_standard_descriptors_and_the_image)
{
	if (emulated)
		GTEST_SKIP() << "the emulator holds descriptors of its own";
	const run_result r = run({"vantrel", in_fixtures("mib")}, output::full_pipe_then_sigbus);
	EXPECT_EQ(r.descriptors, "0 1 2 3");
	EXPECT_EQ(r.signal, SIGBUS);
}

} // namespace
