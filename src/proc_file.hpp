// SPDX-License-Identifier: MIT
// /proc files, which fstat cannot size, read whole.
#ifndef VANTREL_PROC_FILE_HPP
#define VANTREL_PROC_FILE_HPP

#include <cstddef>

// Reads the file at `path` into the `size` bytes of `buffer`, ended by a
// null byte: its length, or -1 with errno.
long read_proc(const char *path, char *buffer, std::size_t size);

// Where field `number` of a /proc/PID/stat line begins, counted from 1, or
// null. The name, the second field, may hold spaces and parentheses:
// fields are counted from its last parenthesis.
const char *stat_field(const char *stat, int number);

#endif
