// SPDX-License-Identifier: MIT
// The faults that the harness gives a run: system calls answered by a
// seccomp filter of its own, /sys unmounted, privileges dropped, the image
// changed while it is read.
#ifndef VANTREL_TESTS_HARNESS_FAULTS_HPP
#define VANTREL_TESTS_HARNESS_FAULTS_HPP

#include "harness.hpp"

#include <cstdint>
#include <string>
#include <vector>

// A system call that the filter answers with an error: call `nr` whose
// argument `arg` is `value`, or every call `nr` when `arg` is any_argument.
struct refused_call {
	long nr;
	unsigned arg;
	std::uint32_t value;
	int error;
};
constexpr unsigned any_argument = ~0u;

// Installs a filter that refuses `calls`, for this process and what it
// executes; without no_new_privs, as root may, when `no_new_privs` is false.
bool refuse(const std::vector<refused_call> &calls, bool no_new_privs = true);

// Why a filter of refuse()'s, which can be installed here, refuses nothing
// all the same, or empty when it refuses what it names.
std::string why_nothing_refused();

// Unmounts /sys, in a mount namespace of this process's own that is made
// private first, so that nothing of it reaches the machine's mounts. Where
// nothing is mounted there, as in a chroot with no /sys, it is already gone.
bool unmount_sys();

// Becomes nobody, when root, as the unprivileged child does.
bool drop_privileges();

// Changes the image at `path` as `run` says.
void change_image(const std::string &path, const run_setup &run);

#endif
