// SPDX-License-Identifier: MIT
// Runs the built vantrel and vantrel-unpack as a user would: spawned with an
// argument vector, its standard output and standard error captured, its
// status read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/loop.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>

#ifndef VANTREL_EMULATOR
#define VANTREL_EMULATOR ""
#endif
#ifndef VANTREL_STATIC
#define VANTREL_STATIC 0
#endif

namespace {

// Where standard output of the run goes, and what the test does with it while
// vantrel runs: open_output() sets each up, and start() acts on it in one
// place once vantrel has started. A pipe or socket is then read to its end.
enum class output {
	pipe,			 // read as fast as it comes
	nonblocking_pipe,	 // O_NONBLOCK from the start; read only after a while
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
	stacked_loop_device,	 // a loop device over a loop device over the row's file
	datagram_socket,	 // an AF_UNIX datagram socket, whose messages are far smaller than a chunk
};

// Where standard error of the run goes.
enum class errors {
	pipe,		 // read by the test
	output,		 // where standard output goes, as by 2>&1
	file_read_write, // the row's file, as by 2<>FILE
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

// How the child is set up besides its descriptors.
enum class child {
	plain,
	unprivileged,	   // as nobody, when the test runs as root
	old_kernel,	   // madvise(MADV_POPULATE_READ) fails with EINVAL, as before Linux 5.14
	cannot_widen_pipe, // fcntl(F_SETPIPE_SZ) fails with EPERM, as at the user's pipe memory limit
	three_descriptors, // RLIMIT_NOFILE 3: no descriptor left for the image
	writes_too_long,   // every write to standard output fails with EMSGSIZE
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
	int pipe_size = 0;	       // of a pipe output, seen from the test's end once vantrel has gone
	std::string descriptors;       // of an unread_pipe_then_sigbus run, while it waits
	std::uint64_t rival_bytes = 0; // what the rival writer wrote, left out of `out`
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

// vantrel writes 1 MiB at a time, and widens a pipe to as much.
constexpr std::size_t chunk = 1 << 20;
const std::string chunk_and_a_half = pattern(chunk + chunk / 2 + 3);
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
const std::string eight_mib = pattern(8 << 20);
constexpr std::size_t eight_mib_image_size = 0xa00 + (8 << 20);
const std::string eight_mib_image =
	make_image(3, 0x200, static_cast<std::uint32_t>(eight_mib.size()), eight_mib_image_size, eight_mib, 0xa00);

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
	// ls's own descriptor for the directory is the lowest free one.
	{"lists_descriptors", "/bin/cat >/dev/null\nexec /bin/ls /proc/self/fd\n"},
};

[[noreturn]] void child_fail(const char *what)
{
	dprintf(2, "test child: %s: %s\n", what, std::strerror(errno));
	_exit(127);
}

// How long a reader that starts late keeps from reading.
constexpr useconds_t late_reader_wait_us = 300 * 1000;

// The seccomp filters of child::old_kernel and child::cannot_widen_pipe
// check the calls of this process's own architecture.
#if defined(__x86_64__)
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_ARM;
#elif defined(__mips64) && defined(__MIPSEL__)
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_MIPSEL64;
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_RISCV64;
#elif defined(__s390x__)
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_S390X;
#else
constexpr std::uint32_t seccomp_arch = 0;
#endif

// A system call that the filter answers with an error: call `nr` whose
// argument `arg` is `value`.
struct refused_call {
	long nr;
	unsigned arg;
	std::uint32_t value;
	int error;
};

// Installs a filter that refuses `calls`, for this process and what it executes.
bool refuse(const std::vector<refused_call> &calls)
{
	// The low 32 bits of a 64-bit argument.
	const std::size_t low_word = std::endian::native == std::endian::big ? 4 : 0;
	std::vector<sock_filter> filter = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccomp_arch, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	for (const refused_call &call : calls) {
		const std::uint32_t arg =
			static_cast<std::uint32_t>(offsetof(struct seccomp_data, args) + 8 * call.arg + low_word);
		const std::uint32_t answer = SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(call.error);
		filter.insert(filter.end(),
			      {
				      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
				      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.nr), 0, 3),
				      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg),
				      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.value, 0, 1),
				      BPF_STMT(BPF_RET | BPF_K, answer),
			      });
	}
	filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

const std::vector<refused_call> old_kernel_calls = {{SYS_madvise, 2, MADV_POPULATE_READ, EINVAL}};
const std::vector<refused_call> too_long_calls = {{SYS_write, 0, 1, EMSGSIZE}};
const std::vector<refused_call> no_pipe_resize_calls = {
	{SYS_fcntl, 1, F_SETPIPE_SZ, EPERM},
#ifdef SYS_fcntl64
	{SYS_fcntl64, 1, F_SETPIPE_SZ, EPERM},
#endif
};

// Why no seccomp filter can be set up here, or empty when one can. qemu-user
// refuses them all.
std::string why_no_seccomp()
{
	if (seccomp_arch == 0)
		return "no seccomp architecture known for this build";
	int status = 0;
	const pid_t pid = fork();
	if (pid == 0)
		_exit(refuse({}) ? 0 : errno);
	waitpid(pid, &status, 0);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return {};
	return std::string("no seccomp filter can be installed here: ") + std::strerror(WEXITSTATUS(status)) +
	       " (qemu-user refuses every one, as does a kernel without seccomp filters)";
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

// qemu-user also runs the tests without an emulator named to CMake, where
// binfmt_misc hands it every program of this architecture (an arm64 chroot
// on an amd64 machine): uname then gives the emulated machine, and the
// kernel's own architecture is another.
bool runs_emulated()
{
	if (std::string_view(VANTREL_EMULATOR) != "")
		return true;
	utsname machine;
	const std::string kernel_arch = read_file("/proc/sys/kernel/arch");
	return uname(&machine) == 0 && !kernel_arch.empty() && kernel_arch != std::string(machine.machine) + "\n";
}

const bool emulated = runs_emulated();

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

// One run: the program and its command line, where its output goes, and
// what happens to the image on the way. "@name" in argv and path stands for
// the fixture of that name.
struct run_setup {
	std::vector<std::string> argv;
	const char *program = VANTREL_PATH;
	output how = output::pipe;
	errors err = errors::pipe;
	child setup = child::plain;
	bool stdin_closed = false;
	bool sigpipe_ignored = false;
	bool sigchld_ignored = false;
	const char *file = nullptr; // the fixture that the file outputs and errors write to
	int pipe_size = 0;	    // the pipe's width before the run; 0 as the kernel makes it
	// Once the test has read change_after bytes of a pipe and vantrel waits
	// again, the image (the last argument) is changed.
	change image_change = change::none;
	std::uint64_t change_after = 0;
	off_t cut_to = -1;
	const char *path = nullptr;  // PATH for the run, else the test's
	const char *needs = nullptr; // a command that must be on the test's PATH
	bool spawn_fails = false;    // the decompressor cannot be started
};

// A loop device over `path` that goes away when its last descriptor is
// closed: its descriptor, or -1 with errno set.
int open_loop_device(const char *path)
{
	const int file = open(path, O_RDWR | O_CLOEXEC);
	const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	int loop = -1;
	// Another process may take the free device first.
	for (int tries = 0; file >= 0 && control >= 0 && loop < 0 && tries < 10; tries++) {
		const int n = ioctl(control, LOOP_CTL_GET_FREE);
		if (n < 0)
			break;
		loop = open(("/dev/loop" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC);
		struct loop_config config = {};
		config.fd = static_cast<std::uint32_t>(file);
		config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
		if (loop >= 0 && ioctl(loop, LOOP_CONFIGURE, &config) < 0) {
			const int error = errno;
			close(loop);
			loop = -1;
			errno = error;
			if (error != EBUSY)
				break;
		}
	}
	const int error = errno;
	close(file);
	close(control);
	errno = error;
	return loop;
}

// The path of the device that descriptor `fd` has open.
std::string device_path(int fd)
{
	char path[64] = {};
	const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
	return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}

// What the process that shares a pipe with vantrel writes into it.
constexpr char rival_byte = '#';

// Starts a process that shares `fd`, the pipe's write end, with vantrel and
// does with it what `how` says until it is killed.
pid_t start_sharer(output how, int fd)
{
	const pid_t pid = fork();
	if (pid != 0)
		return pid;
	const int flags = fcntl(fd, F_GETFL);
	const std::string page(4096, rival_byte);
	for (;;) {
		if (how == output::pipe_flag_flipped) {
			fcntl(fd, F_SETFL, flags | O_NONBLOCK);
			fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
			continue;
		}
		struct pollfd out = {fd, POLLOUT, 0};
		if (poll(&out, 1, -1) > 0 && write(fd, page.data(), page.size()) < 0 && errno != EAGAIN)
			_exit(1);
		// It takes the room first whenever both are woken, but leaves
		// some between its writes: one that never did would starve a
		// slower vantrel, as under an emulator, into its stall bound.
		usleep(200);
	}
}

// The peak resident set of `pid` since it last executed a program, in KiB,
// or 0 once it has gone. The child's ru_maxrss would also count what it had
// of the test's own memory between fork and exec.
long peak_rss_of(pid_t pid)
{
	const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	const std::size_t at = status.find("VmHWM:");
	return at == status.npos ? 0 : std::atol(status.c_str() + at + 6);
}

// Changes the image at `path` as `run` says.
void change_image(const std::string &path, const run_setup &run)
{
	std::string bytes = read_file(path);
	const off_t size = static_cast<off_t>(bytes.size());
	struct stat before;
	if (stat(path.c_str(), &before) < 0)
		ADD_FAILURE() << path << ": " << std::strerror(errno);
	// Past the header, every byte another.
	for (std::size_t at = 0x1000; at < bytes.size(); at++)
		bytes[at] = static_cast<char>(~bytes[at]);
	int fd = open(path.c_str(), O_WRONLY);
	bool done = fd >= 0;
	switch (run.image_change) {
	case change::cut:
		done = done && ftruncate(fd, run.cut_to) == 0;
		break;
	case change::rewritten_in_place:
		done = done && pwrite(fd, bytes.data(), bytes.size(), 0) == size;
		break;
	case change::replaced:
		done = done && ftruncate(fd, 0) == 0 && pwrite(fd, bytes.data(), bytes.size(), 0) == size;
		break;
	case change::cut_and_grown_back:
		done = done && ftruncate(fd, run.cut_to) == 0 && ftruncate(fd, size) == 0;
		break;
	case change::hole_punched:
		done = done &&
		       fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size / 2, size - size / 2) == 0;
		break;
	case change::rewritten_mtime_kept: {
		const struct timespec times[2] = {before.st_atim, before.st_mtim};
		done = done && pwrite(fd, bytes.data(), bytes.size(), 0) == size && futimens(fd, times) == 0;
		break;
	}
	case change::mode_changed:
		done = done && fchmod(fd, 0600) == 0;
		break;
	case change::none:
		break;
	}
	if (!done)
		ADD_FAILURE() << "changing " << path << ": " << std::strerror(errno);
	close(fd);
}

// The ends of standard output: the child's, which becomes its descriptor 1
// (-1: left closed), and the test's, which it reads (-1: none).
struct output_ends {
	int child = -1;
	int test = -1;
};

output_ends open_output(const run_setup &run)
{
	int ends[2] = {-1, -1};
	switch (run.how) {
	case output::dev_full:
		return {open("/dev/full", O_WRONLY), -1};
	case output::closed:
		return {};
	case output::file_read_write:
		return {open(run.file, O_RDWR), -1};
	case output::file_append:
		return {open(run.file, O_WRONLY | O_APPEND), -1};
	case output::loop_device:
		return {open_loop_device(run.file), -1};
	case output::stacked_loop_device: {
		// The lower device stays while the upper one holds it, and goes
		// with it.
		const int lower = open_loop_device(run.file);
		const int upper = lower < 0 ? -1 : open_loop_device(device_path(lower).c_str());
		close(lower);
		return {upper, -1};
	}
	case output::datagram_socket:
		if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) < 0)
			ADD_FAILURE() << "socketpair: " << std::strerror(errno);
		return {ends[1], ends[0]};
	case output::terminal: {
		int master;
		const int slave = open_terminal(master);
		return {slave, slave < 0 ? -1 : master};
	}
	case output::socket_then_cut:
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
			ADD_FAILURE() << "socketpair: " << std::strerror(errno);
		return {ends[1], ends[0]};
	default:
		if (pipe2(ends, O_CLOEXEC) < 0)
			ADD_FAILURE() << "pipe: " << std::strerror(errno);
		if (run.pipe_size && fcntl(ends[1], F_SETPIPE_SZ, run.pipe_size) < 0)
			ADD_FAILURE() << "F_SETPIPE_SZ: " << std::strerror(errno);
		if (run.how == output::nonblocking_pipe || run.how == output::pipe_with_rival)
			fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
		if (run.how == output::reader_gone) {
			close(ends[0]);
			ends[0] = -1;
		}
		return {ends[1], ends[0]};
	}
}

// Reads `fd` until the three lines of a run that found its payload are in
// `err`.
void read_three_lines(int fd, std::string &err)
{
	char buf[4096];
	ssize_t n;
	while (std::count(err.begin(), err.end(), '\n') < 3 && (n = read(fd, buf, sizeof buf)) > 0)
		err.append(buf, static_cast<std::size_t>(n));
}

// Starts vantrel as `run` says and returns what it wrote and how it ended.
run_result start(const run_setup &run)
{
	std::vector<std::string> argv;
	for (const std::string &arg : run.argv)
		argv.push_back(arg.starts_with("@") ? in_fixtures(arg.substr(1)) : arg);
	const std::string image = argv.empty() ? "" : argv.back();

	int err[2];
	if (pipe2(err, O_CLOEXEC) < 0)
		ADD_FAILURE() << "pipe: " << std::strerror(errno);
	const output_ends out = open_output(run);

	const pid_t pid = fork();
	if (pid == 0) {
		int in = open(in_fixtures("good").c_str(), O_RDONLY);
		if (in < 0 || dup2(in, 0) < 0 || dup2(err[1], 2) < 0)
			child_fail("stdin/stderr");
		if (out.child < 0)
			close(1);
		else if (dup2(out.child, 1) < 0)
			child_fail("stdout");
		if (run.err == errors::output && dup2(1, 2) < 0)
			child_fail("2>&1");
		if (run.err == errors::file_read_write) {
			const int file = open(run.file, O_RDWR);
			if (file < 0 || dup2(file, 2) < 0)
				child_fail("2<>file");
		}
		if (run.stdin_closed)
			close(0);
		if (run.sigpipe_ignored)
			signal(SIGPIPE, SIG_IGN);
		if (run.sigchld_ignored)
			signal(SIGCHLD, SIG_IGN);
		if (run.path) {
			const std::string path = run.path[0] == '@' ? in_fixtures(run.path + 1) : run.path;
			setenv("PATH", path.c_str(), 1);
		}
		if (chdir(fixture_dir.c_str()) < 0)
			child_fail("chdir");
		only_standard_descriptors();
		// A SIGBUS row would leave a core file behind.
		const struct rlimit no_core = {0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		if (run.setup == child::old_kernel && !refuse(old_kernel_calls))
			child_fail("seccomp");
		if (run.setup == child::cannot_widen_pipe && !refuse(no_pipe_resize_calls))
			child_fail("seccomp");
		if (run.setup == child::writes_too_long && !refuse(too_long_calls))
			child_fail("seccomp");
		const struct rlimit three = {3, 3};
		if (run.setup == child::three_descriptors && setrlimit(RLIMIT_NOFILE, &three) < 0)
			child_fail("RLIMIT_NOFILE");

		// The unprivileged child runs the fixture directory's copy of the
		// program, which is executable by all under any umask, from the
		// directory it is in, so that it needs to search no other.
		std::string program = run.program;
		if (run.setup == child::unprivileged) {
			program = "./vantrel";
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
		}
		std::vector<char *> c_args;
		for (std::string &arg : args)
			c_args.push_back(arg.data());
		c_args.push_back(nullptr);
		execv(path.c_str(), c_args.data());
		child_fail("exec");
	}

	close(err[1]);
	const bool shared = run.how == output::pipe_flag_flipped || run.how == output::pipe_with_rival;
	const pid_t sharer = shared ? start_sharer(run.how, out.child) : -1;
	if (run.how != output::pipe_turns_nonblocking)
		close(out.child);
	run_result result;
	switch (run.how) {
	case output::nonblocking_pipe:
		usleep(late_reader_wait_us);
		break;
	case output::pipe_turns_nonblocking: {
		// The flag belongs to the open pipe, which the test shares: vantrel
		// sees it at its next write. The reader then takes a page, which
		// lets vantrel fill the pipe and find it full, and waits.
		read_three_lines(err[0], result.err);
		wait_until_asleep(pid);
		fcntl(out.child, F_SETFL, fcntl(out.child, F_GETFL) | O_NONBLOCK);
		close(out.child);
		char page[4096];
		const ssize_t n = read(out.test, page, sizeof page);
		result.out.append(page, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
		result.out_bytes = result.out.size();
		usleep(late_reader_wait_us);
		break;
	}
	case output::unread_pipe_then_sigbus:
		read_three_lines(err[0], result.err);
		wait_until_asleep(pid);
		result.descriptors = descriptors_of(pid);
		kill(pid, SIGBUS);
		break;
	case output::socket_then_cut: {
		// Up to here, vantrel has written what the socket holds.
		read_three_lines(err[0], result.err);
		const std::size_t at = result.err.find("compressed_payload_offset ");
		const off_t offset = at == result.err.npos ? 0 : std::stol(result.err.substr(at + 26), nullptr, 16);
		wait_until_asleep(pid);
		int queued = 0;
		if (ioctl(out.test, SIOCINQ, &queued) < 0)
			ADD_FAILURE() << "SIOCINQ: " << std::strerror(errno);
		if (truncate(image.c_str(), offset + queued + (12 << 10)) < 0)
			ADD_FAILURE() << "truncate: " << std::strerror(errno);
		break;
	}
	default:
		break;
	}

	const bool reads = out.test >= 0 && run.how != output::unread_pipe_then_sigbus;
	std::vector<pollfd> fds = {{err[0], POLLIN, 0}};
	if (reads)
		fds.push_back({out.test, POLLIN, 0});
	while (!fds.empty()) {
		poll(fds.data(), fds.size(), -1);
		for (auto it = fds.begin(); it != fds.end();) {
			if (!it->revents) {
				++it;
				continue;
			}
			// A slow reader, a page at a time, keeps the pipe full for
			// whoever shares it. A datagram is read whole or cut short,
			// so the buffer holds the largest vantrel writes.
			static std::vector<char> buffer(chunk);
			char *const buf = buffer.data();
			const ssize_t n = read(it->fd, buf, shared && it->fd == out.test ? 4096 : buffer.size());
			if (n <= 0) {
				if (it->fd == out.test)
					result.pipe_size = fcntl(out.test, F_GETPIPE_SZ);
				// vantrel has gone; then the pipe ends once the sharer has.
				if (it->fd == err[0] && sharer > 0)
					kill(sharer, SIGKILL);
				// A datagram socket does not end when its peer goes: the
				// messages queued are read, then the read gives 0.
				if (it->fd == err[0] && run.how == output::datagram_socket)
					shutdown(out.test, SHUT_RD);
				it = fds.erase(it);
				continue;
			}
			std::string_view got(buf, static_cast<std::size_t>(n));
			std::string payload_part;
			if (it->fd == out.test && run.how == output::pipe_with_rival) {
				std::copy_if(got.begin(), got.end(), std::back_inserter(payload_part),
					     [](char c) { return c != rival_byte; });
				result.rival_bytes += got.size() - payload_part.size();
				got = payload_part;
			}
			if (shared && it->fd == out.test)
				usleep(50);
			if (it->fd == err[0]) {
				result.err += got;
			} else {
				// Keep the first 16 MiB and the last bytes; count them all.
				if (result.out.size() < (16u << 20))
					result.out += got;
				result.out_tail += got;
				if (result.out_tail.size() > 16)
					result.out_tail.erase(0, result.out_tail.size() - 16);
				// Every 16 MiB: the memory of a run that holds its pages
				// grows with what it has written.
				if (result.out_bytes / (16 << 20) != (result.out_bytes + got.size()) / (16 << 20))
					result.peak_rss_kib = std::max(result.peak_rss_kib, peak_rss_of(pid));
				const bool changes = run.image_change != change::none &&
						     result.out_bytes < run.change_after &&
						     result.out_bytes + got.size() >= run.change_after;
				result.out_bytes += got.size();
				if (changes) {
					wait_until_asleep(pid);
					change_image(image, run);
				}
			}
			++it;
		}
	}
	int status;
	struct rusage usage;
	wait4(pid, &status, 0, &usage);
	if (sharer > 0)
		waitpid(sharer, nullptr, 0);
	// Closed only now, so that the reader's going cannot end the run first.
	close(err[0]);
	if (out.test >= 0)
		close(out.test);
	result.max_rss_kib = usage.ru_maxrss;
	result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
			     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	if (WIFEXITED(status))
		result.exit_status = WEXITSTATUS(status);
	else
		result.signal = WTERMSIG(status);
	// qemu-user adds a line of its own when a signal that dumps core ends
	// the program, whether or not the test was told of an emulator.
	if (const std::size_t qemu = result.err.find("qemu: uncaught target signal"); qemu != result.err.npos)
		result.err.erase(qemu, result.err.find('\n', qemu) + 1 - qemu);
	return result;
}

// Whether the build's CI runs the tests, where every case must run.
const bool under_ci = std::getenv("VANTREL_CI") && std::string_view(std::getenv("VANTREL_CI")) == "true";

// Why `run` cannot be tried here, or empty when it can. A command that is
// not installed is a failure under VANTREL_CI=true: the run goes ahead and
// shows it.
std::string why_not_here(const run_setup &run)
{
	if (run.needs && !under_ci &&
	    std::system(("command -v " + std::string(run.needs) + " >/dev/null").c_str()) != 0)
		return std::string(run.needs) + " is not installed";
	if (run.spawn_fails && emulated)
		return "qemu-user runs posix_spawn's child as a fork, which cannot report that exec failed: the "
		       "decompressor seems to exit with status 127";
	if (run.setup == child::old_kernel || run.setup == child::cannot_widen_pipe ||
	    run.setup == child::writes_too_long) {
		static const std::string why = why_no_seccomp();
		if (!why.empty())
			return why;
	}
	if (run.how == output::terminal) {
		int master;
		const int slave = open_terminal(master);
		if (slave < 0)
			return std::string("no pseudo-terminal here: ") + std::strerror(errno) +
			       " (no devpts on /dev/pts?)";
		close(slave);
		close(master);
	}
	if (run.how == output::loop_device || run.how == output::stacked_loop_device) {
		const int loop = open_loop_device(in_fixtures(run.file).c_str());
		if (loop < 0)
			return std::string("no loop device can be set up here: ") + std::strerror(errno);
		close(loop);
	}
	// The emulator and the dynamic loader open files of their own first.
	if (run.setup == child::three_descriptors && (emulated || !VANTREL_STATIC))
		return "vantrel is run by an emulator or a dynamic loader, which needs descriptors of its own";
	if (run.pipe_size) {
		int ends[2];
		if (pipe(ends) < 0)
			return "pipe";
		const bool resizes = fcntl(ends[1], F_SETPIPE_SZ, run.pipe_size) >= 0;
		close(ends[0]);
		close(ends[1]);
		if (!resizes)
			return std::string("F_SETPIPE_SZ: ") + std::strerror(errno);
	}
	return {};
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
const std::string unreadable = "vantrel: image shrank or could not be read\n";
const std::string changed = "vantrel: image changed while it was read\n";
const std::string good_found = found(4, "1c34", "18");

// A row of the table: the run, then what it must give. A row names only
// what is its own; the rest is a run on the good image into a pipe that
// writes nothing and succeeds.
struct run_case {
	const char *name;
	run_setup run;
	std::string out = {};
	std::string err = {};
	int exit_status = 0;
	int signal = 0;
	std::string file_after = {};	 // what the run's file then holds
	int pipe_size_after = 0;	 // the pipe's width after the run; 0 unchecked
	bool pipe_size_at_least = false; // pipe_size_after is a floor: the kernel rounds up
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const run_case &c, std::ostream *os)
{
	*os << c.name;
}

// The fixtures, made once for every test of the process.
class fixtures : public testing::Environment {
      public:
	void SetUp() override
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
		write_file(in_fixtures("loop_copy"), good_image);
		write_file(in_fixtures("stacked_loop_copy"), good_image);
		// Writable by others, readable by its owner alone.
		write_file(in_fixtures("write_only"), good_image, 0602);
		// Past 2038, which a 32-bit time_t cannot hold.
		write_file(in_fixtures("dated_2040"), good_image);
		const struct timespec year_2040[2] = {{2208988800, 0}, {2208988800, 0}};
		ASSERT_EQ(utimensat(AT_FDCWD, in_fixtures("dated_2040").c_str(), year_2040, 0), 0)
			<< std::strerror(errno);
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
		// Straddles a page boundary and ends in the middle of a chunk.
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

		for (const auto &[name, script] : stand_ins) {
			ASSERT_EQ(mkdir(in_fixtures(name).c_str(), 0755), 0);
			write_file(in_fixtures(name) + "/zstd", std::string("#!/bin/sh\n") + script, 0755);
		}
		ASSERT_EQ(mkdir(in_fixtures("not_executable").c_str(), 0755), 0);
		write_file(in_fixtures("not_executable/zstd"), "#!/bin/sh\nexec /bin/cat\n", 0644);
		ASSERT_EQ(mkdir(in_fixtures("no_decompressors").c_str(), 0755), 0);
		write_file(in_fixtures("unpack"), unpack_image(with_size(fake_stream, fake_size)));
		write_file(in_fixtures("unpack_self"), unpack_image(with_size(fake_stream, fake_size)));
		write_file(in_fixtures("unpack_off_by_one"), unpack_image(with_size(fake_stream, fake_size + 1)));
		write_file(in_fixtures("unpack_descriptors"), unpack_image(with_size(fake_stream, 8)));
		// Written in place, with no copy of its own: every MiB that the
		// test holds, the sanitizers' runs inherit.
		const auto long_size = static_cast<std::uint32_t>(4 + chunk_and_a_half.size() + 4);
		write_file(in_fixtures("unpack_long"), make_image(7, 0, long_size, 0x1004, zstd_magic, 0x1000));
		const int long_fd = open(in_fixtures("unpack_long").c_str(), O_WRONLY | O_APPEND);
		ASSERT_GE(long_fd, 0);
		ASSERT_EQ(write(long_fd, chunk_and_a_half.data(), chunk_and_a_half.size()),
			  static_cast<ssize_t>(chunk_and_a_half.size()));
		ASSERT_EQ(write(long_fd, "\0\0\0\0", 4), 4);
		close(long_fd);
		write_file(in_fixtures("unpack_unknown"),
			   unpack_image(std::string("MZ\x90\x00\x03\x00\x00\x00\x04\x00", 10)));
		write_file(in_fixtures("unpack_two_bytes"), unpack_image("\x1f\x8b"));
		write_file(in_fixtures("appended"), "before\n");
		std::string text;
		while (text.size() < 0x2000)
			text += "This is a text file, not a kernel image.\n";
		write_file(in_fixtures("not_a_kernel"), text);
		// gzip's stream ends in the size, as the build leaves it.
		write_file(in_fixtures("kernel"), eight_mib);
		const std::string gzip =
			"gzip -n -c <'" + in_fixtures("kernel") + "' >'" + in_fixtures("kernel.gz") + "'";
		if (std::system(gzip.c_str()) == 0)
			write_file(in_fixtures("gzip_kernel"), unpack_image(read_file(in_fixtures("kernel.gz"))));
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

	void TearDown() override
	{
		std::string command = "rm -rf '" + fixture_dir + "'";
		EXPECT_EQ(std::system(command.c_str()), 0);
	}
};
testing::Environment *const fixtures_made = testing::AddGlobalTestEnvironment(new fixtures);

class vantrel_run : public testing::TestWithParam<run_case> {};

TEST_P(vantrel_run, behaves)
{
	const run_case &c = GetParam();
	if (const std::string why = why_not_here(c.run); !why.empty())
		GTEST_SKIP() << why;
	run_setup setup = c.run;
	const std::string file = c.run.file ? in_fixtures(c.run.file) : "";
	if (c.run.file)
		setup.file = file.c_str();

	const run_result r = start(setup);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.exit_status, c.exit_status);
	EXPECT_EQ(r.signal, c.signal);
	EXPECT_EQ(r.out_bytes, c.out.size());
	EXPECT_TRUE(r.out == c.out) << "standard output differs from the payload";
	if (c.run.file) {
		EXPECT_TRUE(read_file(file) == c.file_after) << c.run.file << " differs";
	}
	if (c.run.how == output::pipe_with_rival) {
		EXPECT_GT(r.rival_bytes, 0u) << "the rival never wrote";
	}
	if (c.pipe_size_at_least) {
		EXPECT_GE(r.pipe_size, c.pipe_size_after);
	} else if (c.pipe_size_after) {
		EXPECT_EQ(r.pipe_size, c.pipe_size_after);
	}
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
	{.name = "decompressor_not_in_path", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .path = "@no_decompressors", .spawn_fails = true},
	 .err = "vantrel-unpack: no zstd in PATH to decompress the zstd payload\n", .exit_status = 1},
	{.name = "decompressor_not_executable", .run = {.argv = {"vantrel-unpack", "@unpack"}, .program = unpack, .path = "@not_executable", .spawn_fails = true},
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
	 .out = "0\n1\n2\n3\n"},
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
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(unpack_runs, vantrel_run, testing::ValuesIn(unpack_cases),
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

void PrintTo(child setup, std::ostream *os)
{
	*os << kernel_name(setup);
}

INSTANTIATE_TEST_SUITE_P(kernels, image_cut_while_writing, testing::Values(child::plain, child::old_kernel),
			 [](const auto &kernel) { return kernel_name(kernel.param); });

// The image changed under a running vantrel, its size as before: what it
// writes past the change is of another image, or zeros.
struct image_change_case {
	const char *name;
	change how;
	off_t cut_to = -1;
	bool bytes_kept = false; // the change leaves the payload as it was: what is written is whole
};

void PrintTo(const image_change_case &c, std::ostream *os)
{
	*os << c.name;
}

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

// The image changed while vantrel-unpack feeds it to the decompressor, which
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
TEST_F(vantrel_run, unpack_memory_stays_flat)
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

} // namespace
