// SPDX-License-Identifier: MIT
// Each value of `output`, `errors` and `child` as a plan: what the run
// needs of it, in one place, so that a new value is a value and its case.
#ifndef VANTREL_TESTS_HARNESS_PLANS_HPP
#define VANTREL_TESTS_HARNESS_PLANS_HPP

#include "harness.hpp"
#include "harness_devices.hpp"
#include "harness_proc.hpp"

#include <functional>
#include <string>

#include <sys/types.h>

// What the test holds of a run while it goes on.
struct running {
	const run_setup &run;
	std::string image = {}; // the image's path, the last argument
	pid_t pid = 0;
	int err = -1; // the test's end of standard error
	output_ends out = {};
	pid_t sharer = 0;
	found_process decoder = {0, ""}; // vantrel-unpack's decoding child, once watched
	run_result result = {};
};

// One value of `child`, whole: what the child does to itself last before it
// executes the program, and why that cannot be had here.
struct child_plan {
	std::function<bool()> set_up = [] { return true; };
	std::function<std::string()> why_not = [] { return std::string(); };
	// It runs the fixture directory's copy of the program, executable by all
	// under any umask, from the directory it is in, and names its fixtures
	// from there, so that it needs to search no other (a TMPDIR of mode
	// 0700, a home directory).
	bool fixture_copy = false;
	bool without_sys = false; // the way down a loop stack is not followed
	// Its filter refuses calls: where it can be installed but would refuse
	// nothing, the run fails rather than pass with no fault met.
	bool injects = false;
};

// One value of `output`, whole: how its ends are opened, what the test does
// with them once the program runs and as it reads, what the run must show
// of it, and why it cannot be had here. Standard output is then read to
// its end, if the test has an end of it.
struct output_plan {
	std::function<output_ends(const run_setup &)> open;
	std::function<void(running &)> once_started = [](running &) {};
	std::function<void(const run_result &)> check = [](const run_result &) {};
	std::function<std::string(const run_setup &, const child_plan &)> why_not =
		[](const run_setup &, const child_plan &) { return std::string(); };
	// A process that shares the write end with vantrel does this with it
	// over and over; the pipe is then read a page at a time, slowly, to
	// keep it full for whoever shares it.
	void (*sharer)(int fd) = nullptr;
	bool rival_bytes = false;     // what the sharer writes is left out of `out`
	bool keeps_child_end = false; // the test holds the child's end until once_started
	bool read = true;	      // the test reads its end
	bool shut_at_the_end = false; // a datagram socket does not end when its peer goes
};

// Where standard error goes, whole: descriptor 2's (-1: the test's pipe),
// or where standard output goes.
struct errors_plan {
	std::function<int(const run_setup &)> open = [](const run_setup &) { return -1; };
	std::function<std::string(const run_setup &, const child_plan &)> why_not =
		[](const run_setup &, const child_plan &) { return std::string(); };
	bool as_output = false;
};

child_plan plan_for(child setup);
output_plan plan_for(output how);
errors_plan plan_for(errors err);

// What the process that shares a pipe with vantrel writes into it.
constexpr char rival_byte = '#';

// Starts a process that does `step` with `fd` until it is killed.
pid_t start_sharer(void (*step)(int fd), int fd);

#endif
