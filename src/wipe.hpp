// SPDX-License-Identifier: MIT
#ifndef VANTREL_WIPE_HPP
#define VANTREL_WIPE_HPP

// The caller's arguments and environment are nothing of the kernel's: a
// decoder taken over by a crafted stream could hand them over as if they
// were. Zeroes each string of `argv` and the environment where the kernel
// laid it out, and every copy that the C library made of it, of its value,
// or of a part of a value that is a list of paths (GLIBC_TUNABLES,
// LD_LIBRARY_PATH), wherever /proc/self/maps shows writable memory. False,
// with errno, where /proc/self cannot be read: the strings themselves are
// wiped all the same.
bool wipe_caller(char **argv);

#endif
