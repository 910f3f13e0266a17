// SPDX-License-Identifier: MIT
// The architecture that seccomp names this build's own system calls by, as
// VANTREL_AUDIT_ARCH: a filter that checks it first tells them from calls
// made by another architecture's convention (i386's int 0x80 from x86-64,
// x32's numbers, MIPS's other ABIs), whose numbers are other calls. It is
// left undefined where it is not known here: a filter then cannot tell, and
// is not to be set.
#ifndef VANTREL_AUDIT_ARCH_HPP
#define VANTREL_AUDIT_ARCH_HPP

#include <linux/audit.h>

#if defined(__x86_64__) && !defined(__ILP32__)
#define VANTREL_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define VANTREL_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define VANTREL_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && !defined(__ARMEB__)
#define VANTREL_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__riscv) && __riscv_xlen == 64
#define VANTREL_AUDIT_ARCH AUDIT_ARCH_RISCV64
#elif defined(__mips64) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
#define VANTREL_AUDIT_ARCH AUDIT_ARCH_MIPSEL64
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define VANTREL_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__s390x__)
#define VANTREL_AUDIT_ARCH AUDIT_ARCH_S390X
#endif

#endif
