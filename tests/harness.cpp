// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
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

std::string fixture_dir;

std::string in_fixtures(std::string_view name)
{
	return fixture_dir + "/" + std::string(name);
}

void write_file(const std::string &path, std::string_view bytes, mode_t mode)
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

void write_sparse_file(const std::string &path, off_t size, std::string_view head, std::string_view tail)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
	EXPECT_EQ(ftruncate(fd, size), 0) << path << ": " << std::strerror(errno);
	EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
	EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
		  static_cast<ssize_t>(tail.size()));
	close(fd);
}

void put_le32(std::string &image, std::size_t at, std::uint32_t value)
{
	for (int i = 0; i < 4; i++)
		image[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

std::string make_image(std::uint8_t setup_sects, std::uint32_t payload_offset, std::uint32_t payload_length,
		       std::size_t size, std::string_view payload, std::size_t payload_at)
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

[[noreturn]] void child_fail(const char *what)
{
	dprintf(2, "test child: %s: %s\n", what, std::strerror(errno));
	_exit(127);
}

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
// argument `arg` is `value`, or every call `nr` when `arg` is any_argument.
struct refused_call {
	long nr;
	unsigned arg;
	std::uint32_t value;
	int error;
};
constexpr unsigned any_argument = ~0u;

// Installs a filter that refuses `calls`, for this process and what it
// executes; without no_new_privs, as root may, when `no_new_privs` is false.
bool refuse(const std::vector<refused_call> &calls, bool no_new_privs = true)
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
		if (call.arg == any_argument) {
			filter.insert(
				filter.end(),
				{
					BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
					BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.nr), 0, 1),
					BPF_STMT(BPF_RET | BPF_K, answer),
				});
			continue;
		}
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
	return (!no_new_privs || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) &&
	       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

const std::vector<refused_call> old_kernel_calls = {{SYS_madvise, 2, MADV_POPULATE_READ, EINVAL}};
const std::vector<refused_call> too_long_calls = {{SYS_write, 0, 1, EMSGSIZE}};
const std::vector<refused_call> loop_unasked_calls = {{SYS_ioctl, 1, LOOP_GET_STATUS64, EACCES}};
const std::vector<refused_call> seccomp_refused_calls = {{SYS_prctl, 0, PR_SET_SECCOMP, EPERM},
							 {SYS_seccomp, any_argument, 0, EPERM}};
const std::vector<refused_call> seccomp_missing_calls = {{SYS_prctl, 0, PR_SET_SECCOMP, ENOSYS},
							 {SYS_seccomp, any_argument, 0, ENOSYS}};
// An error of 0 is a return of 0.
const std::vector<refused_call> seccomp_faked_calls = {{SYS_prctl, 0, PR_SET_SECCOMP, 0},
						       {SYS_seccomp, any_argument, 0, 0}};
const std::vector<refused_call> no_new_privs_calls = {{SYS_prctl, 0, PR_SET_NO_NEW_PRIVS, EPERM}};
// Some of what a container engine's default profile refuses; not ptrace,
// which engines allow on kernels since 4.8, and LeakSanitizer needs.
const std::vector<refused_call> engine_calls = {
	{SYS_mount, any_argument, 0, EPERM},	   {SYS_umount2, any_argument, 0, EPERM},
	{SYS_unshare, any_argument, 0, EPERM},	   {SYS_setns, any_argument, 0, EPERM},
	{SYS_keyctl, any_argument, 0, EPERM},	   {SYS_add_key, any_argument, 0, EPERM},
	{SYS_reboot, any_argument, 0, EPERM},	   {SYS_pivot_root, any_argument, 0, EPERM},
	{SYS_init_module, any_argument, 0, EPERM}, {SYS_perf_event_open, any_argument, 0, EPERM},
	{SYS_bpf, any_argument, 0, EPERM},
};
const std::vector<refused_call> no_close_range_calls = {{SYS_close_range, any_argument, 0, ENOSYS}};
// vantrel-unpack opens its image with O_RDONLY alone; a 32-bit C library
// adds O_LARGEFILE to each.
const std::vector<refused_call> proc_unreadable_calls = {{SYS_openat, 2, O_RDONLY | O_CLOEXEC, EACCES},
							 {SYS_openat, 2, O_RDONLY | O_CLOEXEC | O_LARGEFILE, EACCES}};
const std::vector<refused_call> no_death_signal_calls = {{SYS_prctl, 0, PR_SET_PDEATHSIG, EINVAL}};
const std::vector<refused_call> flags_unreadable_calls = {
	{SYS_fcntl, 1, F_GETFL, EIO},
#ifdef SYS_fcntl64
	{SYS_fcntl64, 1, F_GETFL, EIO},
#endif
};
constexpr std::uint32_t channel_fd = 4;
const std::vector<refused_call> channel_ends_calls = {{SYS_read, 0, channel_fd, 0}};
const std::vector<refused_call> channel_reset_calls = {{SYS_read, 0, channel_fd, ECONNRESET}};
const std::vector<refused_call> channel_interrupted_calls = {{SYS_read, 0, channel_fd, EINTR}};
#if defined(SYS_sendto) && !defined(SYS_socketcall)
const std::vector<refused_call> channel_broken_calls = {{SYS_sendto, 0, channel_fd, EPIPE}};
#endif
const std::vector<refused_call> no_pipe_resize_calls = {
	{SYS_fcntl, 1, F_SETPIPE_SZ, EPERM},
#ifdef SYS_fcntl64
	{SYS_fcntl64, 1, F_SETPIPE_SZ, EPERM},
#endif
};

bool allow_every_call()
{
	return refuse({});
}

// qemu-user refuses every seccomp filter.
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

// qemu-user refuses strict mode, and so the decoding child runs unconfined.
std::string why_no_strict_mode()
{
	int status = 0;
	const pid_t pid = fork();
	if (pid == 0) {
		if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) < 0)
			_exit(errno);
		syscall(SYS_exit, 0);
	}
	waitpid(pid, &status, 0);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return {};
	return std::string("seccomp's strict mode cannot be set up here: ") +
	       (WIFEXITED(status) ? std::strerror(WEXITSTATUS(status)) : "killed") +
	       " (qemu-user refuses it, so vantrel-unpack decodes unconfined)";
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

// The state of `pid`, as /proc/PID/stat gives it ('S' asleep, 'T' stopped,
// 'Z' a zombie), or 0 once it has gone.
char process_state(pid_t pid)
{
	const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	const std::size_t state = stat.rfind(')');
	return state != stat.npos && state + 2 < stat.size() ? stat[state + 2] : '\0';
}

// Waits, up to 10 s, until `pid` is in `state`, or fails as `never` says.
void wait_for_state(pid_t pid, char state, const char *never)
{
	for (int i = 0; i < 1000; i++, usleep(10 * 1000))
		if (process_state(pid) == state)
			return;
	ADD_FAILURE() << never;
}

// Waits, up to 10 s, until `pid` sleeps in a system call.
void wait_until_asleep(pid_t pid)
{
	wait_for_state(pid, 'S', "the child never waited");
}

// Waits, up to 10 s, until `pid` is stopped.
void wait_until_stopped(pid_t pid)
{
	wait_for_state(pid, 'T', "the child never stopped");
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

// A loop device over `path` that goes away when its last descriptor is
// closed: its descriptor, or -1 with errno set.
int open_loop_device(const char *path)
{
	const int file = open(path, O_RDWR | O_CLOEXEC);
	const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	int loop = -1;
	// Another process may take the free device first, or, as the test of a
	// device with no file does, hold it for a run: it is asked for again,
	// for up to a second.
	for (int tries = 0; file >= 0 && control >= 0 && loop < 0 && tries < 100; tries++) {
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
			usleep(10 * 1000);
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

// `loops` loop devices, each on the one below it, the lowest over `path`:
// the top one's descriptor, or -1 with errno set. Each lower device stays
// while the one above holds it, and goes with it.
int open_loop_stack(const char *path, int loops)
{
	int top = open_loop_device(path);
	for (int i = 1; top >= 0 && i < loops; i++) {
		const int upper = open_loop_device(device_path(top).c_str());
		const int error = errno;
		close(top);
		top = upper;
		errno = error;
	}
	return top;
}

// Unmounts /sys, in a mount namespace of this process's own that is made
// private first, so that nothing of it reaches the machine's mounts. Where
// nothing is mounted there, as in a chroot with no /sys, it is already gone.
bool unmount_sys()
{
	if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
		return false;
	if (umount2("/sys", MNT_DETACH) < 0 && errno != EINVAL)
		return false;
	if (access("/sys/dev/block", F_OK) == 0) {
		errno = EBUSY;
		return false;
	}
	return true;
}

// Becomes nobody, when root, as the unprivileged child does.
bool drop_privileges()
{
	return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0);
}

// Why `step` fails in a child in the fixture directory, as the run's own
// child is, or empty when it succeeds.
template <typename function> std::string in_a_child(function step)
{
	const pid_t pid = fork();
	if (pid == 0)
		_exit(chdir(fixture_dir.c_str()) == 0 && step() ? 0 : errno != 0 ? errno : EINVAL);
	int status = 0;
	waitpid(pid, &status, 0);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return {};
	return WIFEXITED(status) ? std::strerror(WEXITSTATUS(status)) : "killed";
}

// Sends `sig` to `pid`, a process that the test started or found, and to no
// other: kill's pid 0 names the test's process group, and -1, which a
// failed fork or look-up gives, every process the test may signal, all of
// them as root.
void signal_process(pid_t pid, int sig)
{
	if (pid <= 0) {
		ADD_FAILURE() << "no process to send signal " << sig << " to";
		return;
	}
	kill(pid, sig);
}

// What the process that shares a pipe with vantrel writes into it.
constexpr char rival_byte = '#';

// What a process that shares the pipe's write end with vantrel does with it,
// over and over, until it is killed.
void flip_the_flag(int fd)
{
	const int flags = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void take_the_room(int fd)
{
	static const std::string page(4096, rival_byte);
	struct pollfd out = {fd, POLLOUT, 0};
	if (poll(&out, 1, -1) > 0 && write(fd, page.data(), page.size()) < 0 && errno != EAGAIN)
		_exit(1);
	// It takes the room first whenever both are woken, but leaves some
	// between its writes: one that never did would starve a slower
	// vantrel, as under an emulator, into its stall bound.
	usleep(200);
}

// Starts a process that does `step` with `fd` until it is killed.
pid_t start_sharer(void (*step)(int fd), int fd)
{
	const pid_t pid = fork();
	if (pid != 0)
		return pid;
	for (;;)
		step(fd);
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
// (-1: left closed), and the test's, which it reads (-1: none). A device
// that the test sets up for the run may have a keeper, which gives it back
// once the test closes `hold`.
struct output_ends {
	int child = -1;
	int test = -1;
	pid_t keeper = 0;
	int hold = -1;
};

// The processes that `pid` started, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid)
{
	const std::string id = std::to_string(pid);
	const std::string list = read_file("/proc/" + id + "/task/" + id + "/children");
	std::vector<pid_t> pids;
	for (std::size_t at = 0; at < list.size();) {
		std::size_t end = list.find(' ', at);
		if (end == list.npos)
			end = list.size();
		if (end > at)
			pids.push_back(std::atoi(list.substr(at, end - at).c_str()));
		at = end + 1;
	}
	return pids;
}

bool alive(pid_t pid);

// Waits, up to 10 s, until vantrel-unpack (`pid`) has started its decoding
// child and the child waits; returns it, or 0.
pid_t wait_for_decoder(pid_t pid)
{
	for (int i = 0; i < 1000; i++, usleep(10 * 1000)) {
		const std::vector<pid_t> children = children_of(pid);
		if (children.size() == 1 && alive(children[0])) {
			wait_until_asleep(children[0]);
			return children[0];
		}
	}
	ADD_FAILURE() << "vantrel-unpack never started its decoding child";
	return 0;
}

// The field `name` of /proc/PID/status, as "1" for "Seccomp:\t1".
std::string status_field(pid_t pid, const std::string &name)
{
	const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	const std::size_t at = status.find("\n" + name + ":\t");
	return at == status.npos
		       ? ""
		       : status.substr(at + name.size() + 3, status.find('\n', at + 1) - at - name.size() - 3);
}

// What the descriptors of `pid` are, in their order, as "pipe file".
std::string descriptor_kinds(pid_t pid)
{
	std::string kinds;
	std::istringstream fds(descriptors_of(pid));
	for (std::string fd; fds >> fd;) {
		char target[4096] = {};
		const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
		const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
		const std::string name(target, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
		if (!kinds.empty())
			kinds += ' ';
		kinds.append(name, 0, name.find(':'));
	}
	return kinds;
}

// The soft limit of `pid`'s CPU time, from /proc/PID/limits, as "14".
std::string cpu_limit_of(pid_t pid)
{
	const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
	const std::size_t at = limits.find("Max cpu time");
	if (at == limits.npos)
		return "";
	std::istringstream fields(limits.substr(at + 12));
	std::string soft;
	fields >> soft;
	return soft;
}

// Which of memory_markers the memory of `pid` holds, read through
// /proc/PID/mem, mapping by mapping, as "marker marker".
std::string markers_in_memory_of(pid_t pid)
{
	const std::string id = std::to_string(pid);
	const int mem = open(("/proc/" + id + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
	if (mem < 0)
		return std::string("(memory unreadable: ") + std::strerror(errno) + ")";
	std::vector<bool> found(memory_markers.size());
	std::istringstream maps(read_file("/proc/" + id + "/maps"));
	for (std::string line; std::getline(maps, line);) {
		std::uint64_t start = 0, end = 0;
		char perms[5] = {};
		if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &start, &end, perms) != 3 ||
		    perms[0] != 'r' || line.find("[vvar") != line.npos)
			continue;
		// A sanitizer's shadow is terabytes of reservation, which holds no
		// string.
		if (end - start > (256u << 20))
			continue;
		// A MiB at a time, each after the last 64 bytes of the one before,
		// so that a marker across two is found.
		std::string bytes;
		for (std::uint64_t at = start; at < end;) {
			const std::size_t kept = std::min<std::size_t>(bytes.size(), 64);
			bytes.erase(0, bytes.size() - kept);
			const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 1 << 20));
			bytes.resize(kept + size);
			const ssize_t n = pread(mem, bytes.data() + kept, size, static_cast<off_t>(at));
			if (n <= 0)
				break;
			bytes.resize(kept + static_cast<std::size_t>(n));
			at += static_cast<std::uint64_t>(n);
			for (std::size_t i = 0; i < memory_markers.size(); i++)
				if (bytes.find(memory_markers[i]) != bytes.npos)
					found[i] = true;
		}
	}
	close(mem);
	std::string list;
	for (std::size_t i = 0; i < memory_markers.size(); i++)
		if (found[i])
			list += (list.empty() ? "" : " ") + memory_markers[i];
	return list;
}

// Whether `pid` is still a live process, and not a zombie.
bool alive(pid_t pid)
{
	const char state = process_state(pid);
	return state != '\0' && state != 'Z';
}

// How many of `children` are alive a second after the run ended; those are
// then killed.
int end_children(const std::vector<pid_t> &children)
{
	int left = 0;
	for (const pid_t child : children) {
		for (int i = 0; i < 100 && alive(child); i++)
			usleep(10 * 1000);
		if (alive(child)) {
			left++;
			signal_process(child, SIGKILL);
		}
	}
	return left;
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

// What the test holds of a run while it goes on.
struct running {
	const run_setup &run;
	std::string image = {}; // the image's path, the last argument
	pid_t pid = 0;
	int err = -1; // the test's end of standard error
	output_ends out = {};
	pid_t sharer = 0;
	pid_t decoder = 0; // vantrel-unpack's decoding child, once watched
	run_result result = {};
};

// Writes `text` to the sysfs file `path`.
bool write_text(const std::string &path, std::string_view text)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	const int error = errno;
	close(fd);
	errno = error;
	return written;
}

const std::string zram_control = "/sys/class/zram-control";

// The number of a zram device that no one has set up, or -1.
int unused_zram()
{
	for (int n = 0; n < 64; n++)
		if (read_file("/sys/block/zram" + std::to_string(n) + "/initstate") == "0\n")
			return n;
	return -1;
}

// A zram device of 1 MiB for the run, never a disk of the machine's: one
// that the test adds, or, where adding is refused, one that no one has set
// up. A keeper process gives it back as it was once the test closes `hold`,
// or is killed; it resets the device only if the test said, by a byte on
// `hold`, that it set it up, for another may have taken it meanwhile.
output_ends open_zram()
{
	const std::string added = read_file(zram_control + "/hot_add");
	const int n = added.empty() ? unused_zram() : std::atoi(added.c_str());
	const std::string device = "zram" + std::to_string(n);
	int hold[2];
	if (n < 0 || pipe2(hold, O_CLOEXEC) < 0) {
		ADD_FAILURE() << "no zram device to be had";
		return {};
	}
	const pid_t keeper = fork();
	if (keeper < 0) {
		ADD_FAILURE() << "fork: " << std::strerror(errno);
		close(hold[0]);
		close(hold[1]);
		if (!added.empty())
			write_text(zram_control + "/hot_remove", std::to_string(n));
		return {};
	}
	if (keeper == 0) {
		// It holds nothing of the test's, which a reader of the test's
		// output would wait for.
		for (int fd = 0; fd < 4096; fd++)
			if (fd != hold[0])
				close(fd);
		char byte;
		bool set_up = false;
		for (ssize_t got; (got = read(hold[0], &byte, 1)) != 0;)
			if (got > 0)
				set_up = true;
			else if (errno != EINTR)
				break;
		// The run's descriptors may take a moment to go.
		for (int i = 0; set_up && i < 100 && !write_text("/sys/block/" + device + "/reset", "1"); i++)
			usleep(10 * 1000);
		if (!added.empty())
			write_text(zram_control + "/hot_remove", std::to_string(n));
		_exit(0);
	}
	close(hold[0]);
	// A device that was free may have been taken by another test between
	// the looking and the setting up: it is free again once that run ends.
	bool set_up;
	for (int i = 0; !(set_up = write_text("/sys/block/" + device + "/disksize", "1M")) && errno == EBUSY && i < 200;
	     i++)
		usleep(10 * 1000);
	if (!set_up)
		ADD_FAILURE() << device << ": disksize: " << std::strerror(errno);
	else if (write(hold[1], "", 1) != 1)
		ADD_FAILURE() << "write to the keeper: " << std::strerror(errno);
	return {open(("/dev/" + device).c_str(), O_WRONLY | O_CLOEXEC), -1, keeper, hold[1]};
}

std::string why_no_zram()
{
	if (geteuid() != 0)
		return "setting up a zram device needs root";
	if (access(zram_control.c_str(), F_OK) < 0)
		return "no zram here: " + zram_control + " is missing (the zram module is not loaded)";
	const int fd = open((zram_control + "/hot_add").c_str(), O_RDONLY | O_CLOEXEC);
	const int error = errno;
	close(fd);
	if (fd < 0 && unused_zram() < 0)
		return std::string("no zram device can be added here (hot_add: ") + std::strerror(error) +
		       "), and none is free";
	return {};
}

// A loop device with no file behind it, opened exclusively, so that no
// other test's can take it meanwhile. One that another took between the
// asking and the opening is given back: the run would write into its file.
output_ends open_unbound_loop()
{
	const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	int loop = -1;
	for (int tries = 0; control >= 0 && loop < 0 && tries < 10; tries++) {
		const int n = ioctl(control, LOOP_CTL_GET_FREE);
		if (n < 0)
			break;
		loop = open(("/dev/loop" + std::to_string(n)).c_str(), O_WRONLY | O_EXCL | O_CLOEXEC);
		struct loop_info64 info;
		if (loop >= 0 && (ioctl(loop, LOOP_GET_STATUS64, &info) == 0 || errno != ENXIO)) {
			close(loop);
			loop = -1;
			errno = EBUSY;
		}
	}
	const int error = errno;
	close(control);
	errno = error;
	return {loop, -1};
}

// A loop device as the run's output. why_not has found that one can be had
// here, so a failure now is the test's.
output_ends loop_output(int loop)
{
	if (loop < 0)
		ADD_FAILURE() << "loop device: " << std::strerror(errno);
	return {loop, -1};
}

std::string why_no_loop_device(const run_setup &run)
{
	const int loop = run.file ? open_loop_device(run.file) : open_unbound_loop().child;
	if (loop < 0)
		return std::string("no loop device can be set up here: ") + std::strerror(errno);
	close(loop);
	return {};
}

// One value of `child`, whole: what the child does to itself last before it
// executes the program, and why that cannot be had here.
struct child_plan {
	std::function<bool()> set_up = [] { return true; };
	std::function<std::string()> why_not = [] { return std::string(); };
	// It runs the fixture directory's copy of the program, executable by all
	// under any umask, from the directory it is in, and names its fixtures
	// from there, so that it needs to search no other (a TMPDIR of mode
	// 0700, a home directory).
	bool fixture_copy = false;
	bool without_sys = false; // the way down a loop stack is not followed
};

std::function<bool()> refusing(const std::vector<refused_call> &calls)
{
	return [&calls] { return refuse(calls); };
}

std::string why_no_filter();

// The filter set as root without no_new_privs, as runc sets a container's;
// then as nobody, with `nobody`.
std::function<bool()> refusing_as_root(const std::vector<refused_call> &calls, bool nobody)
{
	return [&calls, nobody] { return refuse(calls, false) && (!nobody || drop_privileges()); };
}

std::string why_not_as_root()
{
	if (geteuid() != 0)
		return "a filter without no_new_privs needs root";
	return why_no_filter();
}

const std::vector<refused_call> no_calls = {};

// Whether the programs are built with AddressSanitizer, as the tests are:
// GCC says so by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

std::string why_no_filter()
{
	static const std::string why = why_no_seccomp();
	return why;
}

std::function<bool()> file_limit(int resource, rlim_t most)
{
	return [resource, most] {
		const struct rlimit limit = {most, most};
		return setrlimit(resource, &limit) == 0;
	};
}

// The emulator and the dynamic loader open files of their own first.
std::string why_no_descriptor_limit()
{
	if (emulated || !VANTREL_STATIC)
		return "vantrel is run by an emulator or a dynamic loader, which needs descriptors of its own";
	return {};
}

child_plan plan_for(child setup)
{
	switch (setup) {
	case child::plain:
		return {};
	case child::unprivileged:
		return {drop_privileges,
			[] {
				static const std::string why =
					in_a_child([] { return drop_privileges() && access("good", R_OK) == 0; });
				return why.empty()
					       ? why
					       : "the unprivileged child cannot read a fixture that all may read: " +
							 why;
			},
			true};
	case child::old_kernel:
		return {refusing(old_kernel_calls), why_no_filter};
	case child::cannot_widen_pipe:
		return {refusing(no_pipe_resize_calls), why_no_filter};
	case child::writes_too_long:
		return {refusing(too_long_calls), why_no_filter};
	case child::loop_unasked:
		return {refusing(loop_unasked_calls), why_no_filter};
	case child::filter_in_place:
		return {allow_every_call, why_no_filter};
	case child::seccomp_refused:
		return {refusing(seccomp_refused_calls), why_no_filter};
	case child::seccomp_missing:
		return {refusing(seccomp_missing_calls), why_no_filter};
	case child::seccomp_faked:
		return {refusing(seccomp_faked_calls), why_no_filter};
	case child::no_new_privs_refused:
		return {refusing_as_root(no_new_privs_calls, false), why_not_as_root};
	case child::no_new_privs_refused_nobody:
		return {refusing_as_root(no_new_privs_calls, true), why_not_as_root, true};
	case child::filter_as_root_then_nobody:
		return {refusing_as_root(no_calls, true), why_not_as_root, true};
	case child::engine_profile:
		return {refusing(engine_calls), why_no_filter};
	case child::no_close_range:
		return {refusing(no_close_range_calls), why_no_filter};
	case child::proc_unreadable:
		return {refusing(proc_unreadable_calls), [] {
				if (emulated || !VANTREL_STATIC)
					return std::string("an emulator or a dynamic loader opens files of its own so");
				return why_no_filter();
			}};
	case child::no_death_signal:
		return {refusing(no_death_signal_calls), why_no_filter};
	case child::flags_unreadable:
		return {refusing(flags_unreadable_calls), why_no_filter};
	case child::channel_ends_early:
		return {refusing(channel_ends_calls), why_no_filter};
	case child::channel_reset:
		return {refusing(channel_reset_calls), why_no_filter};
	case child::channel_interrupted:
		return {refusing(channel_interrupted_calls), why_no_filter};
	case child::channel_broken:
#if defined(SYS_sendto) && !defined(SYS_socketcall)
		return {refusing(channel_broken_calls), why_no_filter};
#else
		// Its arguments are then in memory, where no filter reads them.
		return {[] { return false; }, [] { return std::string("send may go through socketcall here"); }};
#endif
	case child::small_address_space:
		return {file_limit(RLIMIT_AS, 64 << 20), [] {
				if (emulated)
					return std::string("qemu-user needs more address space than 64 MiB");
				return address_sanitizer
					       ? std::string("AddressSanitizer needs more address space than 64 MiB")
					       : std::string();
			}};
	case child::three_descriptors:
		return {file_limit(RLIMIT_NOFILE, 3), why_no_descriptor_limit};
	case child::four_descriptors:
		return {file_limit(RLIMIT_NOFILE, 4), why_no_descriptor_limit};
	case child::small_file_size:
		return {file_limit(RLIMIT_FSIZE, 16)};
	case child::no_sys:
		return {unmount_sys,
			[] {
				static const std::string why = in_a_child([] { return unmount_sys(); });
				return why.empty()
					       ? why
					       : "/sys cannot be unmounted in a mount namespace of the test's own (its "
						 "mounts cannot be made private where / is no mount point, as in a "
						 "chroot): " +
							 why;
			},
			false, true};
	}
	return {};
}

// A loop stack's way down is found through /sys, but for a child that
// unmounts it, which is not to find it.
std::string why_no_loop_stack(const run_setup &run, const child_plan &setup)
{
	if (const std::string why = why_no_loop_device(run); !why.empty())
		return why;
	if (!setup.without_sys && access("/sys/dev/block", F_OK) < 0)
		return "the loop devices under a loop device are found through /sys, which is not mounted here";
	return {};
}

output_ends open_pipe(const run_setup &run, bool nonblocking)
{
	int ends[2] = {-1, -1};
	if (pipe2(ends, O_CLOEXEC) < 0)
		ADD_FAILURE() << "pipe: " << std::strerror(errno);
	if (run.pipe_size && fcntl(ends[1], F_SETPIPE_SZ, run.pipe_size) < 0)
		ADD_FAILURE() << "F_SETPIPE_SZ: " << std::strerror(errno);
	if (nonblocking)
		fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
	return {ends[1], ends[0]};
}

output_ends open_socket(int type, int flags = 0)
{
	int ends[2] = {-1, -1};
	if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) < 0)
		ADD_FAILURE() << "socketpair: " << std::strerror(errno);
	if (flags)
		fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | flags);
	return {ends[1], ends[0]};
}

void read_late(running &r)
{
	usleep(r.run.late_by ? r.run.late_by : late_reader_wait_us);
}

// One value of `output`, whole: how its ends are opened, what the test does
// with them once the program runs and as it reads, what the run must show
// of it, and why it cannot be had here. Standard output is then read to
// its end, if the test has an end of it.
struct output_plan {
	std::function<output_ends(const run_setup &)> open;
	std::function<void(running &)> once_started = [](running &) {};
	std::function<void(const run_result &)> check = [](const run_result &) {};
	std::function<std::string(const run_setup &, const child_plan &)> why_not =
		[](const run_setup &, const child_plan &) { return std::string(); };
	// A process that shares the write end with vantrel does this with it
	// over and over; the pipe is then read a page at a time, slowly, to
	// keep it full for whoever shares it.
	void (*sharer)(int fd) = nullptr;
	bool rival_bytes = false;     // what the sharer writes is left out of `out`
	bool keeps_child_end = false; // the test holds the child's end until once_started
	bool read = true;	      // the test reads its end
	bool shut_at_the_end = false; // a datagram socket does not end when its peer goes
};

output_plan plan_for(output how)
{
	const auto blocking_pipe = [](const run_setup &run) { return open_pipe(run, false); };
	const auto nonblocking_pipe = [](const run_setup &run) { return open_pipe(run, true); };
	const auto file = [](int flags) {
		return [flags](const run_setup &run) { return output_ends{open(run.file, flags | O_CLOEXEC), -1}; };
	};
	switch (how) {
	case output::pipe:
		return {blocking_pipe};
	case output::nonblocking_pipe:
		return {nonblocking_pipe, read_late};
	case output::pipe_turns_nonblocking:
		// The flag belongs to the open pipe, which the test shares: vantrel
		// sees it at its next write. The reader then takes a page, which
		// lets vantrel fill the pipe and find it full, and waits.
		return {.open = blocking_pipe,
			.once_started =
				[](running &r) {
					read_three_lines(r.err, r.result.err);
					wait_until_asleep(r.pid);
					fcntl(r.out.child, F_SETFL, fcntl(r.out.child, F_GETFL) | O_NONBLOCK);
					close(r.out.child);
					char page[4096];
					const ssize_t n = read(r.out.test, page, sizeof page);
					r.result.out.append(page, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
					r.result.out_bytes = r.result.out.size();
					usleep(late_reader_wait_us);
				},
			.keeps_child_end = true};
	case output::pipe_flag_flipped:
		return {.open = blocking_pipe, .sharer = flip_the_flag};
	case output::pipe_with_rival:
		return {.open = nonblocking_pipe,
			.check = [](const run_result &r) { EXPECT_GT(r.rival_bytes, 0u) << "the rival never wrote"; },
			.sharer = take_the_room,
			.rival_bytes = true};
	case output::unread_pipe_then_sigbus:
		return {.open = blocking_pipe,
			.once_started =
				[](running &r) {
					read_three_lines(r.err, r.result.err);
					wait_until_asleep(r.pid);
					r.result.descriptors = descriptors_of(r.pid);
					signal_process(r.pid, SIGBUS);
				},
			.read = false};
	case output::reader_gone:
		return {[](const run_setup &run) {
			output_ends ends = open_pipe(run, false);
			close(ends.test);
			ends.test = -1;
			return ends;
		}};
	case output::socket_then_cut:
		// Up to the cut, vantrel has written what the socket holds.
		return {[](const run_setup &) { return open_socket(SOCK_STREAM); },
			[](running &r) {
				read_three_lines(r.err, r.result.err);
				const std::size_t at = r.result.err.find("compressed_payload_offset ");
				const off_t offset = at == r.result.err.npos
							     ? 0
							     : std::stol(r.result.err.substr(at + 26), nullptr, 16);
				wait_until_asleep(r.pid);
				int queued = 0;
				if (ioctl(r.out.test, SIOCINQ, &queued) < 0)
					ADD_FAILURE() << "SIOCINQ: " << std::strerror(errno);
				if (truncate(r.image.c_str(), offset + queued + (12 << 10)) < 0)
					ADD_FAILURE() << "truncate: " << std::strerror(errno);
			}};
	case output::dev_full:
		return {[](const run_setup &) { return output_ends{open("/dev/full", O_WRONLY | O_CLOEXEC), -1}; }};
	case output::closed:
		return {[](const run_setup &) { return output_ends{}; }};
	case output::terminal:
		return {.open =
				[](const run_setup &) {
					int master;
					const int slave = open_terminal(master);
					return output_ends{slave, slave < 0 ? -1 : master};
				},
			.why_not =
				[](const run_setup &, const child_plan &) {
					int master;
					const int slave = open_terminal(master);
					if (slave < 0)
						return std::string("no pseudo-terminal here: ") + std::strerror(errno) +
						       " (no devpts on /dev/pts?)";
					close(slave);
					close(master);
					return std::string();
				}};
	case output::file_read_write:
		return {file(O_RDWR)};
	case output::file_append:
		return {file(O_WRONLY | O_APPEND)};
	case output::loop_device:
		return {.open = [](const run_setup &run) { return loop_output(open_loop_device(run.file)); },
			.why_not = [](const run_setup &run, const child_plan &) { return why_no_loop_device(run); }};
	case output::stacked_loop_device:
		return {.open = [](const run_setup &run) { return loop_output(open_loop_stack(run.file, run.loops)); },
			.why_not = why_no_loop_stack};
	case output::unbound_loop_device:
		return {.open = [](const run_setup &) { return loop_output(open_unbound_loop().child); },
			.why_not = [](const run_setup &run, const child_plan &) { return why_no_loop_device(run); }};
	case output::zram_device:
		return {.open = [](const run_setup &) { return open_zram(); },
			.why_not = [](const run_setup &, const child_plan &) { return why_no_zram(); }};
	case output::datagram_socket:
		return {.open =
				[](const run_setup &) {
					// The kernel doubles it: messages of up to some 64 KiB go through.
					const int send_buffer = 32 << 10;
					const output_ends ends = open_socket(SOCK_DGRAM);
					if (setsockopt(ends.child, SOL_SOCKET, SO_SNDBUF, &send_buffer,
						       sizeof send_buffer) < 0)
						ADD_FAILURE() << "SO_SNDBUF: " << std::strerror(errno);
					return ends;
				},
			.shut_at_the_end = true};
	case output::nonblocking_append_socket:
		return {[](const run_setup &) { return open_socket(SOCK_STREAM, O_NONBLOCK | O_APPEND); }, read_late};
	}
	return {};
}

// Where standard error goes, whole: descriptor 2's (-1: the test's pipe),
// or where standard output goes.
struct errors_plan {
	std::function<int(const run_setup &)> open = [](const run_setup &) { return -1; };
	std::function<std::string(const run_setup &, const child_plan &)> why_not =
		[](const run_setup &, const child_plan &) { return std::string(); };
	bool as_output = false;
};

errors_plan plan_for(errors err)
{
	switch (err) {
	case errors::pipe:
		return {};
	case errors::output:
		return {.as_output = true};
	case errors::file_read_write:
		return {[](const run_setup &run) { return open(run.file, O_RDWR | O_CLOEXEC); }};
	case errors::stacked_loop_device:
		return {[](const run_setup &run) { return open_loop_stack(run.file, run.loops); }, why_no_loop_stack};
	}
	return {};
}

// The child: standard input a good image that no program reads, standard
// output and error as the plans say, then the run's signals, environment
// and setup, and the program executed.
[[noreturn]] void run_child(running &r, const child_plan &setup, int err, bool err_as_output)
{
	const run_setup &run = r.run;
	int in = open(in_fixtures("good").c_str(), O_RDONLY);
	if (in < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0)
		child_fail("stdin/stderr");
	if (r.out.child < 0)
		close(1);
	else if (dup2(r.out.child, 1) < 0)
		child_fail("stdout");
	if (err_as_output && dup2(1, 2) < 0)
		child_fail("2>&1");
	if (run.stdin_closed)
		close(0);
	if (run.sigpipe_ignored)
		signal(SIGPIPE, SIG_IGN);
	if (run.sigchld_ignored)
		signal(SIGCHLD, SIG_IGN);
	if (run.sighup_ignored)
		signal(SIGHUP, SIG_IGN);
	// A job of its own, as a shell starts one: in a group that CTest's
	// session may leave orphaned, whatever exits there would have the kernel
	// hang the stopped processes up.
	if (run.stop_decoder || run.stop_run_for)
		setpgid(0, 0);
	sigset_t pipe_signal;
	sigemptyset(&pipe_signal);
	sigaddset(&pipe_signal, SIGPIPE);
	if (run.sigpipe_blocked)
		sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
	for (const std::string &variable : run.env)
		putenv(const_cast<char *>(variable.c_str()));
	// Nothing of the run outlives the test, even one killed.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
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
	if (!setup.set_up())
		child_fail("setup");

	std::vector<std::string> args;
	for (const std::string &arg : run.argv)
		args.push_back(!arg.starts_with("@") ? arg
			       : setup.fixture_copy  ? arg.substr(1)
						     : in_fixtures(arg.substr(1)));
	// qemu-user refuses seccomp: there the decoder runs unconfined, as the
	// option says.
	if (emulated && std::string_view(run.program) == VANTREL_UNPACK_PATH)
		args.insert(args.begin() + (args.empty() ? 0 : 1), "--no-sandbox");
	const std::string program = !setup.fixture_copy					   ? run.program
				    : std::string_view(run.program) == VANTREL_UNPACK_PATH ? "./vantrel-unpack"
											   : "./vantrel";
	std::string path = program;
	const std::string emulator = VANTREL_EMULATOR;
	if (!emulator.empty()) {
		// qemu's -0 sets the argument vector's first element.
		const std::string name = args.empty() ? "" : args[0];
		args.erase(args.begin(), args.begin() + (args.empty() ? 0 : 1));
		args.insert(args.begin(), {emulator, "-0", name, program});
		path = emulator;
	}
	std::vector<char *> c_args;
	for (std::string &arg : args)
		c_args.push_back(arg.data());
	c_args.push_back(nullptr);
	execv(path.c_str(), c_args.data());
	child_fail("exec");
}

// The run's faults on vantrel-unpack's side: once its decoding child waits,
// the child is looked at; then a signal goes to vantrel-unpack, the child
// stopped first, or SIGKILL to the child itself.
void inflict_signals(running &r)
{
	const run_setup &run = r.run;
	if (!run.watch_decoder && !run.kill_signal && !run.kill_decoder && !run.hangup && !run.stop_decoder &&
	    !run.stop_run_for && !run.read_decoder_memory)
		return;
	const pid_t decoder = wait_for_decoder(r.pid);
	r.decoder = decoder;
	r.result.decoder_seccomp = status_field(decoder, "Seccomp");
	r.result.decoder_filters = status_field(decoder, "Seccomp_filters");
	r.result.decoder_descriptors = descriptor_kinds(decoder);
	r.result.decoder_cpu_limit = cpu_limit_of(decoder);
	if (run.read_decoder_memory)
		r.result.decoder_memory = markers_in_memory_of(decoder);
	if (run.hangup) {
		signal_process(decoder, SIGHUP);
		signal_process(r.pid, SIGHUP);
	}
	if (run.stop_decoder)
		signal_process(decoder, SIGSTOP);
	if (run.stop_run_for && decoder > 0) {
		// As Ctrl-Z stops the job, and fg continues it.
		signal_process(r.pid, SIGSTOP);
		signal_process(decoder, SIGSTOP);
		wait_until_stopped(r.pid);
		wait_until_stopped(decoder);
		sleep(run.stop_run_for);
		signal_process(decoder, SIGCONT);
		signal_process(r.pid, SIGCONT);
	}
	if (run.kill_signal && decoder > 0) {
		// Stopped, the child would outlive a parent whose end reached it
		// only through its channel: it must be ended with it all the same.
		signal_process(decoder, SIGSTOP);
		wait_until_stopped(decoder);
	}
	if (run.kill_decoder)
		signal_process(decoder, SIGKILL);
	if (run.kill_signal) {
		signal_process(r.pid, run.kill_signal);
		// Once it has gone, nothing of its own is left to end the child.
		for (int i = 0; i < 1000 && alive(r.pid); i++)
			usleep(1000);
		if (decoder > 0)
			r.result.children_left = end_children({decoder});
	}
}

// Takes `got`, read from standard output, into the result, and changes the
// image once the run's change_after bytes have come.
void take_output(running &r, std::string_view got)
{
	run_result &result = r.result;
	// Keep the first 16 MiB and the last bytes; count them all.
	if (result.out.size() < (16u << 20))
		result.out += got;
	result.out_tail += got;
	if (result.out_tail.size() > 16)
		result.out_tail.erase(0, result.out_tail.size() - 16);
	// Every 16 MiB: the memory of a run that holds its pages grows with
	// what it has written.
	if (result.out_bytes / (16 << 20) != (result.out_bytes + got.size()) / (16 << 20))
		result.peak_rss_kib = std::max(result.peak_rss_kib, peak_rss_of(r.pid));
	const bool changes = r.run.image_change != change::none && result.out_bytes < r.run.change_after &&
			     result.out_bytes + got.size() >= r.run.change_after;
	result.out_bytes += got.size();
	if (changes) {
		wait_until_asleep(r.pid);
		change_image(r.image, r.run);
	}
}

// Reads standard error, and standard output where the test has an end of
// it, until both end.
void read_to_the_end(running &r, const output_plan &output)
{
	std::vector<pollfd> fds = {{r.err, POLLIN, 0}};
	if (r.out.test >= 0 && output.read)
		fds.push_back({r.out.test, POLLIN, 0});
	// A datagram is read whole or cut short, so the buffer holds the
	// largest that vantrel writes.
	static std::vector<char> buffer(chunk);
	while (!fds.empty()) {
		poll(fds.data(), fds.size(), -1);
		for (auto it = fds.begin(); it != fds.end();) {
			if (!it->revents) {
				++it;
				continue;
			}
			const bool is_out = it->fd == r.out.test;
			const ssize_t n = read(it->fd, buffer.data(), output.sharer && is_out ? 4096 : buffer.size());
			if (n <= 0) {
				if (is_out)
					r.result.pipe_size = fcntl(r.out.test, F_GETPIPE_SZ);
				// vantrel has gone; then the pipe ends once the sharer has.
				if (!is_out && r.sharer > 0)
					signal_process(r.sharer, SIGKILL);
				if (!is_out && output.shut_at_the_end)
					shutdown(r.out.test, SHUT_RD);
				it = fds.erase(it);
				continue;
			}
			std::string_view got(buffer.data(), static_cast<std::size_t>(n));
			std::string payload_part;
			if (is_out && output.rival_bytes) {
				std::copy_if(got.begin(), got.end(), std::back_inserter(payload_part),
					     [](char c) { return c != rival_byte; });
				r.result.rival_bytes += got.size() - payload_part.size();
				got = payload_part;
			}
			if (is_out && output.sharer)
				usleep(50);
			if (is_out)
				take_output(r, got);
			else
				r.result.err += got;
			++it;
		}
	}
}

run_result start(const run_setup &run)
{
	const output_plan output = plan_for(run.how);
	const errors_plan errors = plan_for(run.err);
	const child_plan setup = plan_for(run.setup);
	running r = {.run = run};
	if (!run.argv.empty())
		r.image = run.argv.back().starts_with("@") ? in_fixtures(run.argv.back().substr(1)) : run.argv.back();

	int err[2];
	if (pipe2(err, O_CLOEXEC) < 0)
		ADD_FAILURE() << "pipe: " << std::strerror(errno);
	r.err = err[0];
	r.out = output.open(run);
	const int err_file = errors.open(run);

	r.pid = fork();
	if (r.pid == 0)
		run_child(r, setup, err_file >= 0 ? err_file : err[1], errors.as_output);
	close(err[1]);
	close(err_file);
	if (output.sharer)
		r.sharer = start_sharer(output.sharer, r.out.child);
	if (!output.keeps_child_end)
		close(r.out.child);

	inflict_signals(r);
	output.once_started(r);
	read_to_the_end(r, output);

	int status;
	struct rusage usage;
	wait4(r.pid, &status, 0, &usage);
	if (r.sharer > 0)
		waitpid(r.sharer, nullptr, 0);
	if (run.stop_decoder && r.decoder > 0)
		r.result.children_left = end_children({r.decoder});
	// Closed only now, so that the reader's going cannot end the run first.
	close(r.err);
	close(r.out.test);
	// The keeper gives its device back once the test lets go.
	close(r.out.hold);
	if (r.out.keeper > 0)
		waitpid(r.out.keeper, nullptr, 0);
	run_result &result = r.result;
	result.max_rss_kib = usage.ru_maxrss;
	result.context_switches = usage.ru_nvcsw;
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

std::string why_not_here(const run_setup &run)
{
	const child_plan setup = plan_for(run.setup);
	std::string why = setup.why_not();
	if (why.empty())
		why = plan_for(run.how).why_not(run, setup);
	if (why.empty())
		why = plan_for(run.err).why_not(run, setup);
	if (!why.empty())
		return why;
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

std::string found(int setup_sects, std::string_view offset, std::string_view length)
{
	return "setup sectors " + std::to_string(setup_sects) + "\ncompressed_payload_offset " + std::string(offset) +
	       " (abs)\ncompressed_payload_length " + std::string(length) + "\n";
}

void PrintTo(const run_case &c, std::ostream *os)
{
	*os << c.name;
}

void PrintTo(const image_change_case &c, std::ostream *os)
{
	*os << c.name;
}

void check_run(const char *program, const run_case &c)
{
	run_setup setup = c.run;
	setup.program = program;
	const std::string file = c.run.file ? in_fixtures(c.run.file) : "";
	if (c.run.file)
		setup.file = file.c_str();
	if (const std::string why = why_not_here(setup); !why.empty())
		GTEST_SKIP() << why;
	static const std::string no_strict_mode = why_no_strict_mode();
	if (c.decoder_seccomp && !no_strict_mode.empty())
		GTEST_SKIP() << no_strict_mode;
	if (c.run.read_decoder_memory && emulated)
		GTEST_SKIP() << "the decoding child's memory is qemu-user's, which holds copies of its own";

	const run_result r = start(setup);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.exit_status, c.exit_status);
	EXPECT_EQ(r.signal, c.signal);
	// A run killed midway has written part of its output.
	if (c.run.kill_signal || c.run.kill_decoder || c.partial_out) {
		EXPECT_LE(r.out_bytes, c.out.size());
		EXPECT_TRUE(c.out.starts_with(r.out)) << "standard output is no part of what the run writes";
	} else {
		EXPECT_EQ(r.out_bytes, c.out.size());
		EXPECT_TRUE(r.out == c.out) << "standard output differs from the payload";
	}
	if (c.run.file) {
		EXPECT_TRUE(read_file(file) == c.file_after) << c.run.file << " differs";
	}
	plan_for(c.run.how).check(r);
	if (c.run.kill_signal || c.run.stop_decoder) {
		EXPECT_EQ(r.children_left, 0) << "the decoding child outlived the run";
	}
	if (c.decoder_seccomp) {
		EXPECT_EQ(r.decoder_seccomp, c.decoder_seccomp);
		EXPECT_EQ(r.decoder_descriptors, "socket") << "the decoding child holds more than its channel";
	}
	// Before Linux 5.9, which counts them, the field is missing.
	if (c.decoder_filters && !r.decoder_filters.empty()) {
		EXPECT_EQ(r.decoder_filters, c.decoder_filters);
	}
	if (c.decoder_cpu_limit) {
		EXPECT_EQ(r.decoder_cpu_limit, c.decoder_cpu_limit);
	}
	if (c.run.read_decoder_memory) {
		EXPECT_EQ(r.decoder_memory, "") << "the decoding child holds the caller's arguments or environment";
	}
	if (c.pipe_size_at_least) {
		EXPECT_GE(r.pipe_size, c.pipe_size_after);
	} else if (c.pipe_size_after) {
		EXPECT_EQ(r.pipe_size, c.pipe_size_after);
	}
}

void fixtures::SetUp()
{
	std::string dir = testing::TempDir() + "vantrel-test-XXXXXX";
	ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	fixture_dir = dir;

	// Standard input of every run, which no program reads.
	write_file(in_fixtures("good"), good_image);
	write_file(in_fixtures("empty"), "");
	write_file(in_fixtures("one_byte"), "\x7f");
	write_file(in_fixtures("length_0"), make_image(2, 0x10, 0, 0x1000));
	write_file(in_fixtures("one_past_end"), make_image(1, 0x100, 25, 0x518, small_payload, 0x500));
	std::string text;
	while (text.size() < 0x2000)
		text += "This is a text file, not a kernel image.\n";
	write_file(in_fixtures("not_a_kernel"), text);
	make();
}

void fixtures::TearDown()
{
	std::string command = "rm -rf '" + fixture_dir + "'";
	EXPECT_EQ(std::system(command.c_str()), 0);
}
