// SPDX-License-Identifier: MIT
// The decompressor's confinement call by call: a child of the test confines
// itself as vantrel-unpack's decompressor does, makes one call and exits
// with the error it got. The calls are this build's own, as a decompressor
// of its architecture makes them (i386's sockets through socketcall), and
// on x86-64 also those of x32 and i386 that any process there can make.

#include "confine.hpp"
#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class confine_fixtures : public fixtures {
	void make() override
	{
		// A program installed away from the system, with a library of
		// its own.
		for (const char *dir : {"opt", "opt/bin", "opt/lib", "opt/share"})
			ASSERT_EQ(mkdir(in_fixtures(dir).c_str(), 0755), 0);
		write_file(in_fixtures("opt/bin/program"), "#!/bin/sh\nexit 0\n", 0755);
		write_file(in_fixtures("opt/bin/other"), "#!/bin/sh\nexit 0\n", 0755);
		write_file(in_fixtures("opt/lib/library"), "");
		write_file(in_fixtures("opt/share/data"), "");
	}
};
testing::Environment *const fixtures_made = testing::AddGlobalTestEnvironment(new confine_fixtures);

// The error of a call that returned `result`; 0 when it succeeded.
int error_of(long result)
{
	return result < 0 ? errno : 0;
}

int opens(const char *path, int flags)
{
	const std::string file = path[0] == '@' ? in_fixtures(path + 1) : path;
	return error_of(open(file.c_str(), flags));
}

int executes(const char *name)
{
	const std::string file = in_fixtures(name);
	char *const argv[] = {const_cast<char *>(file.c_str()), nullptr};
	execve(file.c_str(), argv, environ);
	return errno;
}

// ioctl(`request`) on a pipe, which is no terminal.
int asks_a_pipe(unsigned long request)
{
	int ends[2];
	int count = 0;
	if (pipe(ends) < 0)
		return 127;
	return error_of(ioctl(ends[0], request, &count));
}

#ifdef SYS_socketcall
// socketcall's calls, as <linux/net.h> numbers them.
int socketcall_of(int call, unsigned long first, unsigned long second)
{
	unsigned long args[] = {first, second, 0};
	return error_of(syscall(SYS_socketcall, call, args));
}
#endif

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr long x32_bit = 0x40000000;

// i386's call `nr`, as a 64-bit process may make it, by int 0x80: its error.
int i386_call(long nr, long first, long second, long third)
{
	long result;
	asm volatile("int $0x80"
		     : "=a"(result)
		     : "a"(nr), "b"(first), "c"(second), "d"(third)
		     : "memory", "r8", "r9", "r10", "r11");
	return result < 0 && result > -4096 ? static_cast<int>(-result) : 0;
}

// Why this kernel takes no i386 call from a 64-bit process, or empty.
std::string why_no_i386_calls()
{
	const pid_t pid = fork();
	if (pid == 0)
		_exit(i386_call(20, 0, 0, 0) == 0 ? 0 : 1); // getpid
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "no i386 system calls on this kernel";
}
#endif

enum class part {
	landlock, // the whole confinement, where the kernel has Landlock
	filter,	  // the seccomp filter alone, on a kernel played without Landlock
	i386,	  // the filter alone, i386 calls from x86-64
};

struct call_case {
	const char *name;
	part of;
	int (*call)();
	int error; // what the confined call gets; 0: it succeeds
};

void PrintTo(const call_case &c, std::ostream *os)
{
	*os << c.name;
}

class confined_call : public testing::TestWithParam<call_case> {};

TEST_P(confined_call, is_answered)
{
	const call_case &c = GetParam();
	static const std::string no_filter = why_no_seccomp();
	if (c.of == part::landlock && landlock_abi() == 0)
		GTEST_SKIP() << "no Landlock here";
	if (c.of != part::landlock && !no_filter.empty())
		GTEST_SKIP() << no_filter;
#if defined(__x86_64__) && !defined(__ILP32__)
	static const std::string no_i386_calls = why_no_i386_calls();
	if (c.of == part::i386 && !no_i386_calls.empty())
		GTEST_SKIP() << no_i386_calls;
#endif
	const std::string program = in_fixtures("opt/bin/program");
	const pid_t pid = fork();
	if (pid == 0) {
		if (c.of != part::landlock && !play_no_landlock())
			_exit(127);
		confine_decompressor(program.c_str());
		_exit(c.call());
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
	EXPECT_EQ(WEXITSTATUS(status), c.error) << "got " << std::strerror(WEXITSTATUS(status));
}

// clang-format off
const call_case call_cases[] = {
	// Read and run: its own program alone, beside the system's.
	{"reads_its_program", part::landlock, [] { return opens("@opt/bin/program", O_RDONLY); }, 0},
	{"runs_its_program", part::landlock, [] { return executes("opt/bin/program"); }, 0},
	{"reads_beside_its_program", part::landlock, [] { return opens("@opt/bin/other", O_RDONLY); }, EACCES},
	{"runs_beside_its_program", part::landlock, [] { return executes("opt/bin/other"); }, EACCES},
	{"reads_its_lib", part::landlock, [] { return opens("@opt/lib/library", O_RDONLY); }, 0},
	{"reads_beside_its_lib", part::landlock, [] { return opens("@opt/share/data", O_RDONLY); }, EACCES},
	{"reads_the_systems_configuration", part::landlock, [] { return opens("/etc/passwd", O_RDONLY); }, 0},
	{"writes_the_systems_configuration", part::landlock, [] { return opens("/etc/passwd", O_WRONLY); }, EACCES},
	{"writes_dev_null", part::landlock, [] { return opens("/dev/null", O_WRONLY | O_TRUNC); }, 0},
	{"reads_proc", part::landlock, [] { return opens("/proc/self/status", O_RDONLY); }, EACCES},

	{"socket_inet", part::filter, [] { return error_of(socket(AF_INET, SOCK_STREAM, 0)); }, EPERM},
	{"socket_unix", part::filter, [] { return error_of(socket(AF_UNIX, SOCK_DGRAM, 0)); }, EPERM},
	{"socket_by_its_own_call", part::filter, [] { return error_of(syscall(SYS_socket, AF_INET6, SOCK_DGRAM, 0)); }, EPERM},
	{"socketpair", part::filter, [] { int ends[2]; return error_of(socketpair(AF_UNIX, SOCK_STREAM, 0, ends)); }, EPERM},
#ifdef SYS_socketcall
	{"socketcall_socket", part::filter, [] { return socketcall_of(1, AF_INET, SOCK_STREAM); }, EPERM},
	{"socketcall_socketpair", part::filter, [] { return socketcall_of(8, AF_UNIX, SOCK_STREAM); }, EPERM},
	// Its other calls reach the kernel, on a descriptor that is no socket.
	{"socketcall_shutdown", part::filter, [] { int ends[2]; return pipe(ends) < 0 ? 127 : socketcall_of(13, static_cast<unsigned long>(ends[0]), SHUT_RD); }, ENOTSOCK},
#endif
	{"io_uring_setup", part::filter, [] { return error_of(syscall(SYS_io_uring_setup, 1, nullptr)); }, ENOSYS},
	{"kill_parent", part::filter, [] { return error_of(kill(getppid(), 0)); }, EPERM},
	{"kill_process_group", part::filter, [] { return error_of(kill(0, 0)); }, EPERM},
	{"kill_every_process", part::filter, [] { return error_of(kill(-1, 0)); }, EPERM},
	{"kill_itself", part::filter, [] { return error_of(kill(getpid(), 0)); }, 0},
	{"raise", part::filter, [] { signal(SIGURG, SIG_DFL); return error_of(raise(SIGURG)); }, 0},
	{"tgkill_parent", part::filter, [] { return error_of(syscall(SYS_tgkill, getppid(), getppid(), 0)); }, EPERM},
	{"tkill_parent", part::filter, [] { return error_of(syscall(SYS_tkill, getppid(), 0)); }, EPERM},
	{"sigqueue_parent", part::filter, [] { return error_of(sigqueue(getppid(), 0, {})); }, EPERM},
	{"sigqueue_itself", part::filter, [] { return error_of(sigqueue(getpid(), 0, {})); }, 0},
	{"rt_tgsigqueueinfo_parent", part::filter, [] { siginfo_t info = {}; info.si_code = SI_QUEUE; return error_of(syscall(SYS_rt_tgsigqueueinfo, getppid(), getppid(), 0, &info)); }, EPERM},
	// Without the filter: EBADF.
	{"pidfd_send_signal", part::filter, [] { return error_of(syscall(SYS_pidfd_send_signal, -1, 0, nullptr, 0)); }, EPERM},
	{"pidfd_getfd", part::filter, [] { return error_of(syscall(SYS_pidfd_getfd, -1, 0, 0)); }, EPERM},
	{"ptrace_parent", part::filter, [] { return error_of(ptrace(PTRACE_SEIZE, getppid(), 0, 0)); }, EPERM},
	{"process_vm_readv_parent", part::filter, [] { char byte; iovec mine = {&byte, 1}, theirs = {&byte, 1}; return error_of(process_vm_readv(getppid(), &mine, 1, &theirs, 1, 0)); }, EPERM},
	// Without the filter: ENOTTY.
	{"tiocsti", part::filter, [] { return asks_a_pipe(TIOCSTI); }, EPERM},
	{"tioclinux", part::filter, [] { return asks_a_pipe(TIOCLINUX); }, EPERM},
	{"fionread", part::filter, [] { return asks_a_pipe(FIONREAD); }, 0},
#if defined(__x86_64__) && !defined(__ILP32__)
	// Without the filter: ENOSYS on a kernel without x32, else the call's own answer.
	{"x32_socket", part::filter, [] { return error_of(syscall(x32_bit | SYS_socket, AF_INET, SOCK_STREAM, 0)); }, EPERM},
	{"x32_kill_parent", part::filter, [] { return error_of(syscall(x32_bit | SYS_kill, getppid(), 0)); }, EPERM},
	{"x32_ioctl_tiocsti", part::filter, [] { int ends[2]; return pipe(ends) < 0 ? 127 : error_of(syscall(x32_bit | 514, ends[0], TIOCSTI, nullptr)); }, EPERM},
	{"i386_socket", part::i386, [] { return i386_call(359, AF_INET, SOCK_STREAM, 0); }, EPERM},
	{"i386_socketcall_socket", part::i386, [] { return i386_call(102, 1, 0, 0); }, EPERM},
	{"i386_kill_parent", part::i386, [] { return i386_call(37, getppid(), 0, 0); }, EPERM},
	{"i386_kill_itself", part::i386, [] { return i386_call(37, getpid(), 0, 0); }, 0},
#endif
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(calls, confined_call, testing::ValuesIn(call_cases),
			 [](const auto &row) { return std::string(row.param.name); });

} // namespace
