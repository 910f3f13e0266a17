// SPDX-License-Identifier: MIT
/*
 * Confines a process to read, write, exit and sigreturn: seccomp's strict
 * mode. Where a filter of someone else's is already in place (a container
 * engine's default profile, systemd's SystemCallFilter) the kernel refuses
 * strict mode, and a filter that allows the same calls, and kills the
 * process at any other, stands in for it.
 */

#include "confine.hpp"
#include "audit_arch.hpp"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <linux/filter.h>
#include <linux/seccomp.h>

// The calls are this build's own: another architecture's are killed whatever
// they are.
#define allow(call) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_##call, 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

static bool set_filter()
{
#ifdef VANTREL_AUDIT_ARCH
	struct sock_filter calls[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, VANTREL_AUDIT_ARCH, 1, 0),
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
