// SPDX-License-Identifier: MIT
// The harness's readers of /proc, and its waits for the processes it
// started and found, which it alone signals.
#ifndef VANTREL_TESTS_HARNESS_PROC_HPP
#define VANTREL_TESTS_HARNESS_PROC_HPP

#include <string>
#include <vector>

#include <sys/types.h>

// The state of `pid`, as /proc/PID/stat gives it ('S' asleep, 'T' stopped,
// 'Z' a zombie), or 0 once it has gone.
char process_state(pid_t pid);
// Whether `pid` is still a live process, and not a zombie.
bool alive(pid_t pid);
// Wait, up to 10 s, until `pid` sleeps in a system call, or is stopped.
void wait_until_asleep(pid_t pid);
void wait_until_stopped(pid_t pid);
// Waits, up to 10 s, until vantrel-unpack (`pid`) has started its decoding
// child and the child waits; returns it, or 0.
pid_t wait_for_decoder(pid_t pid);
// The processes that `pid` started, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid);
// A process that the test found, and when it started (/proc/PID/stat's
// 22nd field, empty where it is gone): with its pid, what tells it from a
// later process that takes the pid once it has ended and been reaped.
struct found_process {
	pid_t pid;
	std::string start;
};
found_process found(pid_t pid);
// How many of `children` are alive a second after the run ended, each still
// the process that was found; those are then killed.
int end_children(const std::vector<found_process> &children);
// Sends `sig` to `pid`, a process that the test started or found, and to no
// other: kill's pid 0 names the test's process group, and -1, which a
// failed fork or look-up gives, every process the test may signal, all of
// them as root.
void signal_process(pid_t pid, int sig);

// The open descriptors of `pid`, in order, as "0 1 2".
std::string descriptors_of(pid_t pid);
// What the descriptors of `pid` are, in their order, as "pipe file".
std::string descriptor_kinds(pid_t pid);
// The field `name` of /proc/PID/status, as "1" for "Seccomp:\t1".
std::string status_field(pid_t pid, const std::string &name);
// The soft limit of `pid`'s CPU time, from /proc/PID/limits, as "14".
std::string cpu_limit_of(pid_t pid);
// Which of memory_markers the memory of `pid` holds, read through
// /proc/PID/mem, mapping by mapping, as "marker marker".
std::string markers_in_memory_of(pid_t pid);
// The peak resident set of `pid` since it last executed a program, in KiB,
// or 0 once it has gone. The child's ru_maxrss would also count what it had
// of the test's own memory between fork and exec.
long peak_rss_of(pid_t pid);

#endif
