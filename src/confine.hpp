// SPDX-License-Identifier: MIT
// The decoding child's confinement: from here on it can read, write and
// exit, and nothing else.
#ifndef VANTREL_CONFINE_HPP
#define VANTREL_CONFINE_HPP

enum class confinement {
	strict,	    // seccomp's strict mode
	filtered,   // an allowlist filter of the same calls, where a filter was already in place
	unconfined, // the kernel refused both, as qemu-user does
};

// Confines this process, and returns how; unconfined with errno set, that
// of the filter's call, or of strict mode's where this architecture has no
// filter. Once confined, any other system call kills it: glibc's _exit,
// which calls exit_group, among them. A filter in place may fake success:
// only the process's status in /proc tells.
confinement confine_to_read_write();

#endif
