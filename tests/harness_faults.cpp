// SPDX-License-Identifier: MIT
// The faults that a run meets: system calls that a seccomp filter answers
// with an error, /sys unmounted, privileges dropped, the image changed.
#include "harness_faults.hpp"

#include "audit_arch.hpp"
#include "harness.hpp"

#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/seccomp.h>

namespace {

// The filter checks that a call is of this build's own architecture, which
// the decoder's confinement names too, before its number and arguments.
#ifdef VANTREL_AUDIT_ARCH
constexpr std::uint32_t seccomp_arch = VANTREL_AUDIT_ARCH;
#else
// Zero stands for no known architecture. refuse, why_no_decoder_filter and why_nothing_refused
// each test for it before relying on a filter.
constexpr std::uint32_t seccomp_arch = 0;
#endif

// A descriptor that no run holds: closing it fails with EBADF, but under a
// filter that answers the call.
constexpr std::uint32_t unheld_fd = 0x7ffffffe;

std::string hex(std::uint32_t value)
{
	char text[16];
	std::snprintf(text, sizeof text, "%#" PRIx32, value);
	return text;
}

} // namespace

// Builds a classic BPF program with one block per refused call, run in order, so the first block
// that matches decides. False comes back with errno set. The filter can't be taken off again and
// passes through fork and exec, which is why the probes below call this in a child.
bool refuse(const std::vector<refused_call> &calls, bool no_new_privs)
{
	// With no architecture to match, the filter would let every call by.
	if (seccomp_arch == 0 && !calls.empty()) {
		errno = ENOSYS;
		return false;
	}
	// The low 32 bits of a 64-bit argument.
	const std::size_t low_word = std::endian::native == std::endian::big ? 4 : 0;
	// A matching architecture jumps over the return to the first block; a call of another one is
	// allowed at once, since its numbers mean other calls.
	std::vector<sock_filter> filter = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccomp_arch, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	for (const refused_call &call : calls) {
		// The arguments start at byte 16, 8 bytes each: argument 1 is read at 24 on a
		// little-endian machine and at 28 on a big-endian one.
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
		// Another call number skips three instructions, another argument value skips one; both
		// land on the next block. That block loads the number anew, because the accumulator may
		// hold an argument by then.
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
	// The order matters: without no_new_privs the kernel takes a filter only from a process with
	// CAP_SYS_ADMIN.
	return (!no_new_privs || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) &&
	       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool allow_every_call()
{
	return refuse({});
}

// qemu-user refuses every seccomp filter.
std::string why_no_seccomp()
{
	int status = 0;
	const pid_t pid = fork();
	// The child hands errno back as its exit status, which the parent turns into text.
	if (pid == 0)
		_exit(refuse({}) ? 0 : errno);
	waitpid(pid, &status, 0);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return {};
	return std::string("no seccomp filter can be installed here: ") + std::strerror(WEXITSTATUS(status)) +
	       " (qemu-user refuses every one, as does a kernel without seccomp filters)";
}

std::string why_no_decoder_filter()
{
	if (seccomp_arch == 0)
		return "no AUDIT_ARCH is known for this architecture (src/audit_arch.hpp): the decoder sets no filter "
		       "of its own here";
	return why_no_seccomp();
}

// Tries a filter out instead of trusting its installation: close of unheld_fd gives EDOM only if
// the filter answered it. The child exits with 0 for that, 1 for any other outcome and 2 when the
// filter was not installed.
std::string why_nothing_refused()
{
	if (seccomp_arch == 0)
		return "no AUDIT_ARCH is known for this architecture (src/audit_arch.hpp): the test's filter cannot "
		       "tell this build's calls from another's, and the row would meet no fault";
	int status = 0;
	const pid_t pid = fork();
	if (pid == 0) {
		if (!refuse({{SYS_close, 0, unheld_fd, EDOM}}))
			_exit(2);
		_exit(syscall(SYS_close, unheld_fd) < 0 && errno == EDOM ? 0 : 1);
	}
	waitpid(pid, &status, 0);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return {};
	if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
		return "the test's filter cannot be installed here";
	return "the test's filter refuses nothing here: the kernel gives this build's calls another architecture "
	       "than " +
	       hex(seccomp_arch) + " (src/audit_arch.hpp), and the row would meet no fault";
}

// qemu-user refuses strict mode, and so the decoding child runs unconfined.
std::string why_no_strict_mode()
{
	int status = 0;
	const pid_t pid = fork();
	if (pid == 0) {
		if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) < 0)
			_exit(errno);
		// The raw call is needed: strict mode allows exit but not exit_group, which the C
		// library's _exit uses, so that would end the child with SIGKILL.
		syscall(SYS_exit, 0);
	}
	waitpid(pid, &status, 0);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return {};
	return std::string("seccomp's strict mode cannot be set up here: ") +
	       (WIFEXITED(status) ? std::strerror(WEXITSTATUS(status)) : "killed") +
	       " (qemu-user refuses it, so vantrel-unpack decodes unconfined)";
}

bool unmount_sys()
{
	// The private remount comes before the unmount, which could otherwise spread from the new
	// namespace to the one it was copied from.
	if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
		return false;
	// EINVAL means that /sys is no mount point; the check below then decides whether its files are
	// still there.
	if (umount2("/sys", MNT_DETACH) < 0 && errno != EINVAL)
		return false;
	if (access("/sys/dev/block", F_OK) == 0) {
		errno = EBUSY;
		return false;
	}
	return true;
}

bool drop_privileges()
{
	// The user goes last, for after setuid the process may no longer change its groups. A caller
	// that isn't root is left as it is and counts as success.
	return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0);
}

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
	// Opened without O_TRUNC and never renamed over, so the change reaches the very file that the
	// running program has open.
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
		// The length is the remainder, so an odd size is covered too: of 5 bytes, the hole starts
		// at 2 and is 3 long.
		done = done &&
		       fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size / 2, size - size / 2) == 0;
		break;
	case change::rewritten_mtime_kept: {
		// Only the access and modification times can be put back; the change time still moves on.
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
