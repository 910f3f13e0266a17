// SPDX-License-Identifier: MIT
// The devices that a run's output may be, set up for the run: each gives
// the ends of standard output, and says why it cannot be had here.
#ifndef VANTREL_TESTS_HARNESS_DEVICES_HPP
#define VANTREL_TESTS_HARNESS_DEVICES_HPP

#include "harness.hpp"

#include <string>

#include <sys/types.h>

// The ends of standard output: the child's, which becomes its descriptor 1
// (-1: left closed), and the test's, which it reads (-1: none). A device
// that the test sets up for the run may have a keeper, which gives it back
// once the test closes `hold`.
struct output_ends {
	int child = -1;
	int test = -1;
	pid_t keeper = 0;
	int hold = -1;
};

// Opens a pseudo-terminal: returns its slave side and sets `master`, or
// returns -1.
int open_terminal(int &master);

// A loop device over `path` that goes away when its last descriptor is
// closed: its descriptor, or -1 with errno set.
int open_loop_device(const char *path);
// `loops` loop devices, each on the one below it, the lowest over `path`:
// the top one's descriptor, or -1 with errno set. Each lower device stays
// while the one above holds it, and goes with it.
int open_loop_stack(const char *path, int loops);
// A loop device with no file behind it, opened exclusively, so that no
// other test's can take it meanwhile. One that another took between the
// asking and the opening is given back: the run would write into its file.
output_ends open_unbound_loop();
// Why no loop device, over run.file or over nothing, can be set up here.
std::string why_no_loop_device(const run_setup &run);

// A zram device of 1 MiB for the run, never a disk of the machine's: one
// that the test adds, or, where adding is refused, one that no one has set
// up. A keeper process gives it back as it was once the test closes `hold`,
// or is killed; it resets the device only if the test said, by a byte on
// `hold`, that it set it up, for another may have taken it meanwhile.
output_ends open_zram();
std::string why_no_zram();

#endif
