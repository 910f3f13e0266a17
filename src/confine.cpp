// SPDX-License-Identifier: MIT
/*
 * The decompressor's confinement. A crafted stream that takes over a
 * decompressor's process should find there no more than decompressing
 * needs: its descriptors, its own program and what the system's programs
 * read as they start. The kernel's own means serve, each as far as the
 * running kernel has it: no_new_privs; Landlock for files, TCP and
 * signals; a seccomp filter for what Landlock cannot say. They hold
 * across exec, for whatever the decompressor starts too.
 */

#include "confine.hpp"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

// Landlock's interface up to ABI 6, as the kernel documents it: older
// headers have only part of it, and the running kernel says which ABI it
// takes.
struct ruleset_attr {
	uint64_t handled_access_fs;
	uint64_t handled_access_net; // from ABI 4
	uint64_t scoped;	     // from ABI 6
};

struct path_beneath_attr {
	uint64_t allowed_access;
	int32_t parent_fd;
} __attribute__((packed));

constexpr unsigned create_ruleset_version = 1u << 0;
constexpr int rule_path_beneath = 1;

constexpr uint64_t fs_execute = 1u << 0;
constexpr uint64_t fs_write_file = 1u << 1;
constexpr uint64_t fs_read_file = 1u << 2;
constexpr uint64_t fs_read_dir = 1u << 3;
// ABI 1 also has removing and making files and directories of every kind.
constexpr uint64_t fs_abi_1 = (1u << 13) - 1;
constexpr uint64_t fs_refer = 1u << 13;	    // ABI 2
constexpr uint64_t fs_truncate = 1u << 14;  // ABI 3
constexpr uint64_t fs_ioctl_dev = 1u << 15; // ABI 5
// What a rule on a file, not a directory, may allow.
constexpr uint64_t fs_file_rights = fs_execute | fs_write_file | fs_read_file | fs_truncate | fs_ioctl_dev;
constexpr uint64_t net_bind_tcp = 1u << 0, net_connect_tcp = 1u << 1;		 // ABI 4
constexpr uint64_t scope_abstract_unix_socket = 1u << 0, scope_signal = 1u << 1; // ABI 6

// What programs read as they start, and run: the dynamic loader and the
// libraries, locales, the system's configuration. On a merged system /bin,
// /sbin and /lib* lead into /usr; elsewhere they are directories of their
// own. Nix and Guix keep every program and library in their stores.
static const char *const system_directories[] = {
	"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/nix/store", "/gnu/store",
};
constexpr uint64_t system_rights = fs_read_file | fs_read_dir | fs_execute;

// Allows `access` beneath `path`, or to that one file, in `ruleset`. A path
// that cannot be opened needs no rule, as the program could not open it
// either; false when a rule could not be added for want of a resource.
static bool allow(int ruleset, const char *path, uint64_t access)
{
	const int fd = open(path, O_PATH | O_CLOEXEC);
	if (fd < 0)
		return errno != EMFILE && errno != ENFILE && errno != ENOMEM;
	struct stat st;
	path_beneath_attr rule = {};
	rule.allowed_access = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? access : access & fs_file_rights;
	rule.parent_fd = fd;
	const bool added = syscall(SYS_landlock_add_rule, ruleset, rule_path_beneath, &rule, 0) == 0;
	close(fd);
	return added;
}

// The directory lib beside the one that holds `program`, links followed:
// /opt/zstd/lib for /opt/zstd/bin/zstd, ~/.local/lib for ~/.local/bin/zstd.
// Null when `program` cannot be followed.
static const char *own_libraries(const char *program)
{
	static char path[PATH_MAX + sizeof "/../lib"];
	if (!realpath(program, path))
		return nullptr;
	strcpy(strrchr(path, '/'), "/../lib");
	return path;
}

// Landlock: files read only under the system directories and `program`'s
// own lib, and `program` itself, the one program outside them that runs;
// none written or made but /dev/null; no TCP; no signal or abstract Unix
// socket beyond this process and those it starts. Each as far as the
// kernel's ABI goes; all or nothing, so that `program` still runs where a
// rule that it needs could not be added.
static void restrict_paths(const char *program)
{
#if defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_add_rule) && defined(SYS_landlock_restrict_self)
	const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
	if (abi < 1)
		return;
	ruleset_attr attr = {};
	attr.handled_access_fs =
		fs_abi_1 | (abi >= 2 ? fs_refer : 0) | (abi >= 3 ? fs_truncate : 0) | (abi >= 5 ? fs_ioctl_dev : 0);
	if (abi >= 4)
		attr.handled_access_net = net_bind_tcp | net_connect_tcp;
	if (abi >= 6)
		attr.scoped = scope_abstract_unix_socket | scope_signal;
	// An older kernel takes only the fields that it knows.
	const size_t size = abi >= 6   ? sizeof attr
			    : abi >= 4 ? offsetof(ruleset_attr, scoped)
				       : offsetof(ruleset_attr, handled_access_net);
	const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
	if (ruleset < 0)
		return;
	const uint64_t handled = attr.handled_access_fs;
	bool complete = allow(ruleset, program, fs_read_file | fs_execute) &&
			allow(ruleset, "/dev/null", (fs_read_file | fs_write_file | fs_truncate) & handled);
	for (const char *dir : system_directories)
		complete = complete && allow(ruleset, dir, system_rights);
	const char *const libraries = own_libraries(program);
	complete = complete && (!libraries || allow(ruleset, libraries, system_rights));
	if (complete)
		syscall(SYS_landlock_restrict_self, ruleset, 0);
	close(ruleset);
#else
	(void)program;
#endif
}

// The numbers, in one system call ABI, of the calls that the seccomp filter
// answers; 0 where that ABI has no such call.
struct call_numbers {
	// Refused, whatever their arguments: a socket of any family; io_uring,
	// whose operations no filter sees; a signal through a pidfd, which
	// cannot tell whose it is; another process's memory and descriptors.
	uint32_t socket = 0, socketpair = 0, io_uring_setup = 0, pidfd_send_signal = 0, pidfd_getfd = 0, ptrace = 0,
		 process_vm_readv = 0, process_vm_writev = 0;
	// The call that makes another one, whose number the filter cannot see.
	uint32_t indirect = 0;
	// Refused unless the process that they signal is this one.
	uint32_t kill = 0, tkill = 0, tgkill = 0, rt_sigqueueinfo = 0, rt_tgsigqueueinfo = 0;
	// Refused for a new socket or socket pair.
	uint32_t socketcall = 0;
	// Refused for TIOCSTI and TIOCLINUX, which type into a terminal: the
	// decompressor's standard error may be the user's.
	uint32_t ioctl = 0, tiocsti = 0, tioclinux = 0;
};

// From the kernel's tables (unistd*.h, ioctls.h of each architecture).
constexpr call_numbers x86_64_calls = {.socket = 41,
				       .socketpair = 53,
				       .io_uring_setup = 425,
				       .pidfd_send_signal = 424,
				       .pidfd_getfd = 438,
				       .ptrace = 101,
				       .process_vm_readv = 310,
				       .process_vm_writev = 311,
				       .kill = 62,
				       .tkill = 200,
				       .tgkill = 234,
				       .rt_sigqueueinfo = 129,
				       .rt_tgsigqueueinfo = 297,
				       .ioctl = 16,
				       .tiocsti = 0x5412,
				       .tioclinux = 0x541c};
// x32's own, less its bit, where x86-64's would take 64-bit arguments.
constexpr call_numbers x32_calls = {.ptrace = 521,
				    .process_vm_readv = 539,
				    .process_vm_writev = 540,
				    .rt_sigqueueinfo = 524,
				    .rt_tgsigqueueinfo = 536,
				    .ioctl = 514,
				    .tiocsti = 0x5412,
				    .tioclinux = 0x541c};
constexpr call_numbers i386_calls = {.socket = 359,
				     .socketpair = 360,
				     .io_uring_setup = 425,
				     .pidfd_send_signal = 424,
				     .pidfd_getfd = 438,
				     .ptrace = 26,
				     .process_vm_readv = 347,
				     .process_vm_writev = 348,
				     .kill = 37,
				     .tkill = 238,
				     .tgkill = 270,
				     .rt_sigqueueinfo = 178,
				     .rt_tgsigqueueinfo = 335,
				     .socketcall = 102,
				     .ioctl = 54,
				     .tiocsti = 0x5412,
				     .tioclinux = 0x541c};
// arm64's and RISC-V's, 64-bit and 32-bit.
constexpr call_numbers generic_calls = {.socket = 198,
					.socketpair = 199,
					.io_uring_setup = 425,
					.pidfd_send_signal = 424,
					.pidfd_getfd = 438,
					.ptrace = 117,
					.process_vm_readv = 270,
					.process_vm_writev = 271,
					.kill = 129,
					.tkill = 130,
					.tgkill = 131,
					.rt_sigqueueinfo = 138,
					.rt_tgsigqueueinfo = 240,
					.ioctl = 29,
					.tiocsti = 0x5412,
					.tioclinux = 0x541c};
// 32-bit Arm's EABI.
constexpr call_numbers arm_calls = {.socket = 281,
				    .socketpair = 288,
				    .io_uring_setup = 425,
				    .pidfd_send_signal = 424,
				    .pidfd_getfd = 438,
				    .ptrace = 26,
				    .process_vm_readv = 376,
				    .process_vm_writev = 377,
				    .kill = 37,
				    .tkill = 238,
				    .tgkill = 268,
				    .rt_sigqueueinfo = 178,
				    .rt_tgsigqueueinfo = 363,
				    .ioctl = 54,
				    .tiocsti = 0x5412,
				    .tioclinux = 0x541c};
constexpr call_numbers mips_n64_calls = {.socket = 5040,
					 .socketpair = 5052,
					 .io_uring_setup = 5425,
					 .pidfd_send_signal = 5424,
					 .pidfd_getfd = 5438,
					 .ptrace = 5099,
					 .process_vm_readv = 5304,
					 .process_vm_writev = 5305,
					 .kill = 5060,
					 .tkill = 5192,
					 .tgkill = 5225,
					 .rt_sigqueueinfo = 5127,
					 .rt_tgsigqueueinfo = 5291,
					 .ioctl = 5015,
					 .tiocsti = 0x5472,
					 .tioclinux = 0x5483};
constexpr call_numbers mips_n32_calls = {.socket = 6040,
					 .socketpair = 6052,
					 .io_uring_setup = 6425,
					 .pidfd_send_signal = 6424,
					 .pidfd_getfd = 6438,
					 .ptrace = 6099,
					 .process_vm_readv = 6309,
					 .process_vm_writev = 6310,
					 .kill = 6060,
					 .tkill = 6192,
					 .tgkill = 6229,
					 .rt_sigqueueinfo = 6127,
					 .rt_tgsigqueueinfo = 6295,
					 .ioctl = 6015,
					 .tiocsti = 0x5472,
					 .tioclinux = 0x5483};
constexpr call_numbers mips_o32_calls = {.socket = 4183,
					 .socketpair = 4184,
					 .io_uring_setup = 4425,
					 .pidfd_send_signal = 4424,
					 .pidfd_getfd = 4438,
					 .ptrace = 4026,
					 .process_vm_readv = 4345,
					 .process_vm_writev = 4346,
					 .indirect = 4000,
					 .kill = 4037,
					 .tkill = 4236,
					 .tgkill = 4266,
					 .rt_sigqueueinfo = 4198,
					 .rt_tgsigqueueinfo = 4332,
					 .socketcall = 4102,
					 .ioctl = 4054,
					 .tiocsti = 0x5472,
					 .tioclinux = 0x5483};
constexpr call_numbers ppc64_calls = {.socket = 326,
				      .socketpair = 333,
				      .io_uring_setup = 425,
				      .pidfd_send_signal = 424,
				      .pidfd_getfd = 438,
				      .ptrace = 26,
				      .process_vm_readv = 351,
				      .process_vm_writev = 352,
				      .kill = 37,
				      .tkill = 208,
				      .tgkill = 250,
				      .rt_sigqueueinfo = 177,
				      .rt_tgsigqueueinfo = 322,
				      .socketcall = 102,
				      .ioctl = 54,
				      .tiocsti = 0x5412,
				      .tioclinux = 0x541c};
// s390x's, and 31-bit s390's.
constexpr call_numbers s390_calls = {.socket = 359,
				     .socketpair = 360,
				     .io_uring_setup = 425,
				     .pidfd_send_signal = 424,
				     .pidfd_getfd = 438,
				     .ptrace = 26,
				     .process_vm_readv = 340,
				     .process_vm_writev = 341,
				     .kill = 37,
				     .tkill = 237,
				     .tgkill = 241,
				     .rt_sigqueueinfo = 178,
				     .rt_tgsigqueueinfo = 330,
				     .socketcall = 102,
				     .ioctl = 54,
				     .tiocsti = 0x5412,
				     .tioclinux = 0x541c};

constexpr uint32_t x32_bit = 0x40000000;

// An architecture that the filter may meet, as seccomp names it, with the
// ABIs whose calls its processes can make. A process on a 64-bit x86 kernel
// makes x86-64, x32 and i386 calls, whichever it was built as, and may
// execute a program of another; a MIPS kernel takes each ABI's calls from
// a process of any, whose own ABI is what seccomp reports.
struct architecture {
	uint32_t arch;
	uint32_t ignored_bits; // of the call's number
	const call_numbers *abis[3];
};

constexpr architecture architectures[] = {
	{AUDIT_ARCH_X86_64, x32_bit, {&x86_64_calls, &x32_calls}},
	{AUDIT_ARCH_I386, 0, {&i386_calls}},
	{AUDIT_ARCH_AARCH64, 0, {&generic_calls}},
	{AUDIT_ARCH_ARM, 0, {&arm_calls}},
	{AUDIT_ARCH_RISCV64, 0, {&generic_calls}},
	{AUDIT_ARCH_RISCV32, 0, {&generic_calls}},
	{AUDIT_ARCH_MIPSEL64, 0, {&mips_n64_calls, &mips_n32_calls, &mips_o32_calls}},
	{AUDIT_ARCH_MIPSEL64N32, 0, {&mips_n64_calls, &mips_n32_calls, &mips_o32_calls}},
	{AUDIT_ARCH_MIPSEL, 0, {&mips_n64_calls, &mips_n32_calls, &mips_o32_calls}},
	{AUDIT_ARCH_PPC64LE, 0, {&ppc64_calls}},
	{AUDIT_ARCH_S390X, 0, {&s390_calls}},
	{AUDIT_ARCH_S390, 0, {&s390_calls}},
};

// This build's own architecture and ABI; without them, no filter.
#if defined(__x86_64__)
constexpr uint32_t own_arch = AUDIT_ARCH_X86_64;
#if !defined(__ILP32__)
#define own_calls x86_64_calls
#endif
#elif defined(__i386__)
constexpr uint32_t own_arch = AUDIT_ARCH_I386;
#define own_calls i386_calls
#elif defined(__aarch64__)
constexpr uint32_t own_arch = AUDIT_ARCH_AARCH64;
#define own_calls generic_calls
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
constexpr uint32_t own_arch = AUDIT_ARCH_ARM;
#define own_calls arm_calls
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint32_t own_arch = AUDIT_ARCH_RISCV64;
#define own_calls generic_calls
#elif defined(__mips64) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
constexpr uint32_t own_arch = AUDIT_ARCH_MIPSEL64;
#define own_calls mips_n64_calls
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr uint32_t own_arch = AUDIT_ARCH_PPC64LE;
#define own_calls ppc64_calls
#elif defined(__s390x__)
constexpr uint32_t own_arch = AUDIT_ARCH_S390X;
#define own_calls s390_calls
#else
constexpr uint32_t own_arch = 0;
#endif

// The table above, checked against this build's headers.
#ifdef own_calls
#ifdef SYS_socketcall
static_assert(own_calls.socketcall == SYS_socketcall);
#else
static_assert(own_calls.socketcall == 0);
#endif
#ifdef SYS_syscall
static_assert(own_calls.indirect == SYS_syscall);
#else
static_assert(own_calls.indirect == 0);
#endif
static_assert(own_calls.socket == SYS_socket && own_calls.socketpair == SYS_socketpair &&
	      own_calls.io_uring_setup == SYS_io_uring_setup && own_calls.pidfd_send_signal == SYS_pidfd_send_signal &&
	      own_calls.pidfd_getfd == SYS_pidfd_getfd && own_calls.ptrace == SYS_ptrace &&
	      own_calls.process_vm_readv == SYS_process_vm_readv &&
	      own_calls.process_vm_writev == SYS_process_vm_writev && own_calls.kill == SYS_kill &&
	      own_calls.tkill == SYS_tkill && own_calls.tgkill == SYS_tgkill &&
	      own_calls.rt_sigqueueinfo == SYS_rt_sigqueueinfo &&
	      own_calls.rt_tgsigqueueinfo == SYS_rt_tgsigqueueinfo && own_calls.ioctl == SYS_ioctl &&
	      own_calls.tiocsti == TIOCSTI && own_calls.tioclinux == TIOCLINUX);
#endif

constexpr uint32_t allowed = SECCOMP_RET_ALLOW;
constexpr uint32_t refused = SECCOMP_RET_ERRNO | EPERM;
// As a kernel without the call answers: a program then goes on without it.
constexpr uint32_t absent = SECCOMP_RET_ERRNO | ENOSYS;

// Where the filter reads the low 32 bits of argument `n`: all that the
// kernel takes of a process ID, an ioctl's request or socketcall's call,
// whatever the bits above.
static uint32_t argument(unsigned n)
{
	const size_t low = std::endian::native == std::endian::big ? 4 : 0;
	return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * n + low);
}

static void emit(std::vector<sock_filter> &filter, std::initializer_list<sock_filter> code)
{
	filter.insert(filter.end(), code);
}

// With the call's number loaded: `answer` to call `nr`.
static void answer_call(std::vector<sock_filter> &filter, uint32_t nr, uint32_t answer)
{
	if (nr)
		emit(filter, {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1), BPF_STMT(BPF_RET | BPF_K, answer)});
}

// With the call's number loaded: call `nr` refused unless its argument
// `arg` is `value`.
static void refuse_unless(std::vector<sock_filter> &filter, uint32_t nr, unsigned arg, uint32_t value)
{
	if (nr)
		emit(filter, {
				     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4),
				     BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(arg)),
				     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1),
				     BPF_STMT(BPF_RET | BPF_K, allowed),
				     BPF_STMT(BPF_RET | BPF_K, refused),
			     });
}

// With the call's number loaded: call `nr` refused when its argument `arg`
// is `one` or `other`.
static void refuse_if(std::vector<sock_filter> &filter, uint32_t nr, unsigned arg, uint32_t one, uint32_t other)
{
	if (nr)
		emit(filter, {
				     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 5),
				     BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(arg)),
				     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, one, 2, 0),
				     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, other, 1, 0),
				     BPF_STMT(BPF_RET | BPF_K, allowed),
				     BPF_STMT(BPF_RET | BPF_K, refused),
			     });
}

// socketcall's calls that make a socket, as <linux/net.h> numbers them.
constexpr uint32_t socketcall_socket = 1, socketcall_socketpair = 8;

// The filter's part for `arch`, whose calls to signal may name `pid` alone:
// skipped over for the calls of any other architecture.
static void answer_calls(std::vector<sock_filter> &filter, const architecture &arch, uint32_t pid)
{
	emit(filter, {
			     BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
			     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch.arch, 1, 0),
			     BPF_STMT(BPF_JMP | BPF_JA | BPF_K, 0),
		     });
	const size_t skip = filter.size() - 1;
	emit(filter, {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))});
	if (arch.ignored_bits)
		emit(filter, {BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~arch.ignored_bits)});
	for (const call_numbers *calls : arch.abis) {
		if (!calls)
			continue;
		for (const uint32_t nr :
		     {calls->socket, calls->socketpair, calls->pidfd_send_signal, calls->pidfd_getfd, calls->ptrace,
		      calls->process_vm_readv, calls->process_vm_writev})
			answer_call(filter, nr, refused);
		answer_call(filter, calls->io_uring_setup, absent);
		answer_call(filter, calls->indirect, absent);
		for (const uint32_t nr :
		     {calls->kill, calls->tkill, calls->tgkill, calls->rt_sigqueueinfo, calls->rt_tgsigqueueinfo})
			refuse_unless(filter, nr, 0, pid);
		refuse_if(filter, calls->socketcall, 0, socketcall_socket, socketcall_socketpair);
		refuse_if(filter, calls->ioctl, 1, calls->tiocsti, calls->tioclinux);
	}
	emit(filter, {BPF_STMT(BPF_RET | BPF_K, allowed)});
	filter[skip].k = static_cast<uint32_t>(filter.size() - skip - 1);
}

// seccomp, for what Landlock cannot say: no socket of any family, no
// io_uring, no signal to another process, ptrace and the like, no terminal
// input. The calls of an architecture that the filter does not know are
// all answered as absent.
static void filter_calls()
{
	if (own_arch == 0)
		return;
	const auto pid = static_cast<uint32_t>(getpid());
	std::vector<sock_filter> filter;
	// This build's own first: the others are rare.
	for (const architecture &arch : architectures)
		if (arch.arch == own_arch)
			answer_calls(filter, arch, pid);
	for (const architecture &arch : architectures)
		if (arch.arch != own_arch)
			answer_calls(filter, arch, pid);
	emit(filter, {BPF_STMT(BPF_RET | BPF_K, absent)});
	const struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
	prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

void confine_decompressor(const char *program)
{
	// Without it, neither Landlock nor seccomp is for an unprivileged
	// process; and it keeps a set-user-ID program from undoing them.
	prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	restrict_paths(program);
	filter_calls();
}
