// SPDX-License-Identifier: MIT
// The decoding child's confinement call by call: a child of the test
// confines itself as vantrel-unpack's decoding child does, says how, makes
// one call and exits. A call that the confinement refuses kills it: by
// SIGKILL in strict mode, by SIGSYS under the filter that stands in for it
// where a filter was already in place. On x86-64 the calls also come by
// x32's numbers and by i386's int 0x80, which any process there can use.

#include "confine.hpp"
#include "harness.hpp"

#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The test's end of the pipe that the child says how it is confined on, and
// a pipe that holds a byte for the child to read.
int pipe_ends[2];
int input_ends[2];

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr long x32_bit = 0x40000000;

// i386's call `nr`, as a 64-bit process may make it, by int 0x80.
long i386_call(long nr, long first, long second, long third)
{
	long result;
	asm volatile("int $0x80"
		     : "=a"(result)
		     : "a"(nr), "b"(first), "c"(second), "d"(third)
		     : "memory", "r8", "r9", "r10", "r11");
	return result;
}
#endif

// 32-bit Arm and i386 map memory by mmap2.
#ifdef SYS_mmap2
constexpr long mmap_call = SYS_mmap2;
#else
constexpr long mmap_call = SYS_mmap;
#endif

enum class outcome { survives, killed };

struct call_case {
	const char *name;
	void (*call)();
	outcome strict;	  // in strict mode
	outcome filtered; // under the filter
	bool x86_64_only = false;
};

void PrintTo(const call_case &c, std::ostream *os)
{
	*os << c.name;
}

struct confined_call : public testing::TestWithParam<std::tuple<call_case, bool>> {};

TEST_P(confined_call, is_allowed_or_kills)
{
	const auto &[c, filter_first] = GetParam();
#if !defined(__x86_64__) || defined(__ILP32__)
	if (c.x86_64_only)
		GTEST_SKIP() << "a call of x86-64's other ABIs";
#endif
	static const std::string no_strict_mode = why_no_strict_mode();
	static const std::string no_filter = why_no_decoder_filter();
	if (!no_strict_mode.empty())
		GTEST_SKIP() << no_strict_mode;
	if (filter_first && !no_filter.empty())
		GTEST_SKIP() << no_filter;
	ASSERT_EQ(pipe(pipe_ends), 0);
	ASSERT_EQ(pipe(input_ends), 0);
	ASSERT_EQ(write(input_ends[1], "k", 1), 1);
	const pid_t pid = fork();
	if (pid == 0) {
		// A filter that allows everything, as a container engine's does
		// what it allows.
		if (filter_first && !allow_every_call())
			_exit(127);
		const char how = static_cast<char>(confine_to_read_write());
		if (write(pipe_ends[1], &how, 1) != 1)
			syscall(SYS_exit, 126);
		c.call();
		syscall(SYS_exit, 0);
	}
	close(pipe_ends[1]);
	close(input_ends[0]);
	close(input_ends[1]);
	char how = -1;
	EXPECT_EQ(read(pipe_ends[0], &how, 1), 1);
	close(pipe_ends[0]);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_EQ(how, static_cast<char>(filter_first ? confinement::filtered : confinement::strict));
	if ((filter_first ? c.filtered : c.strict) == outcome::survives) {
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
			<< (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
						: "exit status " + std::to_string(WEXITSTATUS(status)));
	} else {
		ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
		EXPECT_EQ(WTERMSIG(status), filter_first ? SIGSYS : SIGKILL);
	}
}

// clang-format off
const call_case call_cases[] = {
	{"writes", [] { (void)!write(pipe_ends[1], "k", 1); }, outcome::survives, outcome::survives},
	{"reads", [] { char byte; (void)!read(input_ends[0], &byte, 1); }, outcome::survives, outcome::survives},
	// glibc's _exit: exit_group, which strict mode does not know.
	{"exits_as_glibc_does", [] { syscall(SYS_exit_group, 0); }, outcome::killed, outcome::survives},
	{"gets_its_pid", [] { syscall(SYS_getpid); }, outcome::killed, outcome::killed},
	{"opens_a_file", [] { syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY); }, outcome::killed, outcome::killed},
	{"maps_memory", [] { syscall(mmap_call, nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }, outcome::killed, outcome::killed},
	{"signals_its_parent", [] { syscall(SYS_kill, getppid(), 0); }, outcome::killed, outcome::killed},
	{"duplicates_a_descriptor", [] { syscall(SYS_dup, 0); }, outcome::killed, outcome::killed},
#if defined(__x86_64__) && !defined(__ILP32__)
	{"writes_by_x32s_number", [] { syscall(x32_bit | SYS_write, pipe_ends[1], "k", 1); }, outcome::killed, outcome::killed, true},
	// Strict mode takes i386's write for the write it is; the filter
	// takes no call of another architecture.
	{"writes_by_int_0x80", [] { i386_call(4, pipe_ends[1], reinterpret_cast<long>("k"), 1); }, outcome::survives, outcome::killed, true},
	{"gets_its_pid_by_int_0x80", [] { i386_call(20, 0, 0, 0); }, outcome::killed, outcome::killed, true},
	// i386's chmod is 15, x86-64's rt_sigreturn: only the filter's check
	// of the architecture tells them apart.
	{"chmods_by_int_0x80", [] { i386_call(15, reinterpret_cast<long>("/nonexistent/vantrel"), 0777, 0); }, outcome::killed, outcome::killed, true},
#endif
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(calls, confined_call, testing::Combine(testing::ValuesIn(call_cases), testing::Bool()),
			 [](const auto &row) {
				 return std::string(std::get<0>(row.param).name) +
					(std::get<1>(row.param) ? "_under_a_filter" : "_in_strict_mode");
			 });

} // namespace
