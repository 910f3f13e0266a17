// SPDX-License-Identifier: MIT
/*
 * Confines a process to read, write, exit and sigreturn: seccomp's strict
 * mode. Where a filter of someone else's is already in place (a container
 * engine's default profile, systemd's SystemCallFilter) the kernel refuses
 * strict mode, and a filter that allows the same calls, and kills the
 * process at any other, stands in for it.
 */

#include "confine.hpp"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

// The calls are this build's own: a call made by another architecture's
// convention (i386's int 0x80 from x86-64, x32's numbers, MIPS's other
// ABIs) has other numbers, and is killed whatever it is.
#if defined(__x86_64__) && !defined(__ILP32__)
#define own_arch AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define own_arch AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define own_arch AUDIT_ARCH_AARCH64
#elif defined(__arm__) && !defined(__ARMEB__)
#define own_arch AUDIT_ARCH_ARM
#elif defined(__riscv) && __riscv_xlen == 64
#define own_arch AUDIT_ARCH_RISCV64
#elif defined(__mips64) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
#define own_arch AUDIT_ARCH_MIPSEL64
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define own_arch AUDIT_ARCH_PPC64LE
#elif defined(__s390x__)
#define own_arch AUDIT_ARCH_S390X
#endif

#define allow(call) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_##call, 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

static bool set_filter()
{
#ifdef own_arch
	struct sock_filter calls[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_arch, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		allow(read),
		allow(write),
		allow(exit),
		allow(exit_group),
		allow(rt_sigreturn),
#ifdef SYS_sigreturn
		allow(sigreturn),
#endif
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
	};
	const struct sock_fprog program = {static_cast<unsigned short>(sizeof calls / sizeof calls[0]), calls};
	// Without no_new_privs only a privileged process may set a filter: one
	// whose filter in place refuses no_new_privs still may, as root.
	prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
	return false;
#endif
}

confinement confine_to_read_write()
{
	if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) == 0)
		return confinement::strict;
	return set_filter() ? confinement::filtered : confinement::unconfined;
}
