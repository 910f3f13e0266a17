// SPDX-License-Identifier: MIT
// Each value of `output`, `errors` and `child`, whole: how it is set up for
// a run, what the test does with it while the program runs, and why it
// cannot be had here.
#include "harness_plans.hpp"

#include "harness.hpp"
#include "harness_devices.hpp"
#include "harness_faults.hpp"
#include "harness_proc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/loop.h>
#include <linux/sockios.h>

namespace {

const std::vector<refused_call> old_kernel_calls = {{SYS_madvise, 2, MADV_POPULATE_READ, EINVAL}};
const std::vector<refused_call> too_long_calls = {{SYS_write, 0, 1, EMSGSIZE}};
const std::vector<refused_call> loop_unasked_calls = {{SYS_ioctl, 1, LOOP_GET_STATUS64, EACCES}};
const std::vector<refused_call> seccomp_refused_calls = {{SYS_prctl, 0, PR_SET_SECCOMP, EPERM},
							 {SYS_seccomp, any_argument, 0, EPERM}};
const std::vector<refused_call> seccomp_missing_calls = {{SYS_prctl, 0, PR_SET_SECCOMP, ENOSYS},
							 {SYS_seccomp, any_argument, 0, ENOSYS}};
// An error of 0 is a return of 0.
const std::vector<refused_call> seccomp_faked_calls = {{SYS_prctl, 0, PR_SET_SECCOMP, 0},
						       {SYS_seccomp, any_argument, 0, 0}};
const std::vector<refused_call> no_new_privs_calls = {{SYS_prctl, 0, PR_SET_NO_NEW_PRIVS, EPERM}};
// Some of what a container engine's default profile refuses; not ptrace,
// which engines allow on kernels since 4.8, and LeakSanitizer needs.
const std::vector<refused_call> engine_calls = {
	{SYS_mount, any_argument, 0, EPERM},	   {SYS_umount2, any_argument, 0, EPERM},
	{SYS_unshare, any_argument, 0, EPERM},	   {SYS_setns, any_argument, 0, EPERM},
	{SYS_keyctl, any_argument, 0, EPERM},	   {SYS_add_key, any_argument, 0, EPERM},
	{SYS_reboot, any_argument, 0, EPERM},	   {SYS_pivot_root, any_argument, 0, EPERM},
	{SYS_init_module, any_argument, 0, EPERM}, {SYS_perf_event_open, any_argument, 0, EPERM},
	{SYS_bpf, any_argument, 0, EPERM},
};
const std::vector<refused_call> no_close_range_calls = {{SYS_close_range, any_argument, 0, ENOSYS}};
// vantrel-unpack opens its image with O_RDONLY alone; a 32-bit C library
// adds O_LARGEFILE to each.
const std::vector<refused_call> proc_unreadable_calls = {{SYS_openat, 2, O_RDONLY | O_CLOEXEC, EACCES},
							 {SYS_openat, 2, O_RDONLY | O_CLOEXEC | O_LARGEFILE, EACCES}};
const std::vector<refused_call> no_death_signal_calls = {{SYS_prctl, 0, PR_SET_PDEATHSIG, EINVAL}};
const std::vector<refused_call> flags_unreadable_calls = {
	{SYS_fcntl, 1, F_GETFL, EIO},
#ifdef SYS_fcntl64
	{SYS_fcntl64, 1, F_GETFL, EIO},
#endif
};
constexpr std::uint32_t channel_fd = 4;
const std::vector<refused_call> channel_ends_calls = {{SYS_read, 0, channel_fd, 0}};
const std::vector<refused_call> channel_reset_calls = {{SYS_read, 0, channel_fd, ECONNRESET}};
const std::vector<refused_call> channel_interrupted_calls = {{SYS_read, 0, channel_fd, EINTR}};
#if defined(SYS_sendto) && !defined(SYS_socketcall)
const std::vector<refused_call> channel_broken_calls = {{SYS_sendto, 0, channel_fd, EPIPE}};
#endif
const std::vector<refused_call> no_pipe_resize_calls = {
	{SYS_fcntl, 1, F_SETPIPE_SZ, EPERM},
#ifdef SYS_fcntl64
	{SYS_fcntl64, 1, F_SETPIPE_SZ, EPERM},
#endif
};

// Why `step` fails in a child in the fixture directory, as the run's own
// child is, or empty when it succeeds.
template <typename function> std::string in_a_child(function step)
{
	const pid_t pid = fork();
	if (pid == 0)
		_exit(chdir(fixture_dir.c_str()) == 0 && step() ? 0 : errno != 0 ? errno : EINVAL);
	int status = 0;
	waitpid(pid, &status, 0);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return {};
	return WIFEXITED(status) ? std::strerror(WEXITSTATUS(status)) : "killed";
}

// What a process that shares the pipe's write end with vantrel does with it,
// over and over, until it is killed.
void flip_the_flag(int fd)
{
	const int flags = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void take_the_room(int fd)
{
	static const std::string page(4096, rival_byte);
	struct pollfd out = {fd, POLLOUT, 0};
	if (poll(&out, 1, -1) > 0 && write(fd, page.data(), page.size()) < 0 && errno != EAGAIN)
		_exit(1);
	// It takes the room first whenever both are woken, but leaves some
	// between its writes: one that never did would starve a slower
	// vantrel, as under an emulator, into its stall bound.
	usleep(200);
}

// Reads `fd` until the three lines of a run that found its payload are in
// `err`.
void read_three_lines(int fd, std::string &err)
{
	char buf[4096];
	ssize_t n;
	while (std::count(err.begin(), err.end(), '\n') < 3 && (n = read(fd, buf, sizeof buf)) > 0)
		err.append(buf, static_cast<std::size_t>(n));
}

// A loop device as the run's output. why_not has found that one can be had
// here, so a failure now is the test's.
output_ends loop_output(int loop)
{
	if (loop < 0)
		ADD_FAILURE() << "loop device: " << std::strerror(errno);
	return {loop, -1};
}

std::string why_no_filter()
{
	static const std::string why = why_no_seccomp();
	return why;
}

// The decoder's own filter, which it sets under the one in place.
std::string why_no_own_filter()
{
	static const std::string why = why_no_decoder_filter();
	return why;
}

// A filter that refuses `calls`, installed last.
child_plan injecting(const std::vector<refused_call> &calls, std::function<std::string()> why_not = why_no_filter)
{
	return {.set_up = [&calls] { return refuse(calls); }, .why_not = std::move(why_not), .injects = true};
}

// The filter set as root without no_new_privs, as runc sets a container's;
// then as nobody, with `nobody`.
child_plan as_root(const std::vector<refused_call> &calls, bool nobody)
{
	return {.set_up = [&calls, nobody] { return refuse(calls, false) && (!nobody || drop_privileges()); },
		.why_not =
			[&calls] {
				if (geteuid() != 0)
					return std::string("a filter without no_new_privs needs root");
				return calls.empty() ? why_no_own_filter() : why_no_filter();
			},
		.fixture_copy = nobody,
		.injects = !calls.empty()};
}

const std::vector<refused_call> no_calls = {};

// Whether the programs are built with AddressSanitizer, as the tests are:
// GCC says so by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

std::function<bool()> file_limit(int resource, rlim_t most)
{
	return [resource, most] {
		const struct rlimit limit = {most, most};
		return setrlimit(resource, &limit) == 0;
	};
}

// The emulator and the dynamic loader open files of their own first.
std::string why_no_descriptor_limit()
{
	if (emulated || !VANTREL_STATIC)
		return "vantrel is run by an emulator or a dynamic loader, which needs descriptors of its own";
	return {};
}

// A loop stack's way down is found through /sys, but for a child that
// unmounts it, which is not to find it.
std::string why_no_loop_stack(const run_setup &run, const child_plan &setup)
{
	if (const std::string why = why_no_loop_device(run); !why.empty())
		return why;
	if (!setup.without_sys && access("/sys/dev/block", F_OK) < 0)
		return "the loop devices under a loop device are found through /sys, which is not mounted here";
	return {};
}

output_ends open_pipe(const run_setup &run, bool nonblocking)
{
	int ends[2] = {-1, -1};
	if (pipe2(ends, O_CLOEXEC) < 0)
		ADD_FAILURE() << "pipe: " << std::strerror(errno);
	if (run.pipe_size && fcntl(ends[1], F_SETPIPE_SZ, run.pipe_size) < 0)
		ADD_FAILURE() << "F_SETPIPE_SZ: " << std::strerror(errno);
	if (nonblocking)
		fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
	return {ends[1], ends[0]};
}

output_ends open_socket(int type, int flags = 0)
{
	int ends[2] = {-1, -1};
	if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) < 0)
		ADD_FAILURE() << "socketpair: " << std::strerror(errno);
	if (flags)
		fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | flags);
	return {ends[1], ends[0]};
}

void read_late(running &r)
{
	usleep(r.run.late_by ? r.run.late_by : late_reader_wait_us);
}

} // namespace

// Starts a process that does `step` with `fd` until it is killed.
pid_t start_sharer(void (*step)(int fd), int fd)
{
	const pid_t pid = fork();
	if (pid != 0)
		return pid;
	for (;;)
		step(fd);
}

child_plan plan_for(child setup)
{
	switch (setup) {
	case child::plain:
		return {};
	case child::unprivileged:
		return {drop_privileges,
			[] {
				static const std::string why =
					in_a_child([] { return drop_privileges() && access("good", R_OK) == 0; });
				return why.empty()
					       ? why
					       : "the unprivileged child cannot read a fixture that all may read: " +
							 why;
			},
			true};
	case child::old_kernel:
		return injecting(old_kernel_calls);
	case child::cannot_widen_pipe:
		return injecting(no_pipe_resize_calls);
	case child::writes_too_long:
		return injecting(too_long_calls);
	case child::loop_unasked:
		return injecting(loop_unasked_calls);
	case child::filter_in_place:
		return {allow_every_call, why_no_own_filter};
	case child::seccomp_refused:
		return injecting(seccomp_refused_calls);
	case child::seccomp_missing:
		return injecting(seccomp_missing_calls);
	case child::seccomp_faked:
		return injecting(seccomp_faked_calls);
	case child::no_new_privs_refused:
		return as_root(no_new_privs_calls, false);
	case child::no_new_privs_refused_nobody:
		return as_root(no_new_privs_calls, true);
	case child::filter_as_root_then_nobody:
		return as_root(no_calls, true);
	case child::engine_profile:
		return injecting(engine_calls);
	case child::no_close_range:
		return injecting(no_close_range_calls);
	case child::proc_unreadable:
		return injecting(proc_unreadable_calls, [] {
			if (emulated || !VANTREL_STATIC)
				return std::string("an emulator or a dynamic loader opens files of its own so");
			return why_no_filter();
		});
	case child::no_death_signal:
		return injecting(no_death_signal_calls);
	case child::flags_unreadable:
		return injecting(flags_unreadable_calls);
	case child::channel_ends_early:
		return injecting(channel_ends_calls);
	case child::channel_reset:
		return injecting(channel_reset_calls);
	case child::channel_interrupted:
		return injecting(channel_interrupted_calls);
	case child::channel_broken:
#if defined(SYS_sendto) && !defined(SYS_socketcall)
		return injecting(channel_broken_calls);
#else
		// Its arguments are then in memory, where no filter reads them.
		return {[] { return false; }, [] { return std::string("send may go through socketcall here"); }};
#endif
	case child::small_address_space:
		return {file_limit(RLIMIT_AS, 64 << 20), [] {
				if (emulated)
					return std::string("qemu-user needs more address space than 64 MiB");
				return address_sanitizer
					       ? std::string("AddressSanitizer needs more address space than 64 MiB")
					       : std::string();
			}};
	case child::three_descriptors:
		return {file_limit(RLIMIT_NOFILE, 3), why_no_descriptor_limit};
	case child::four_descriptors:
		return {file_limit(RLIMIT_NOFILE, 4), why_no_descriptor_limit};
	case child::small_file_size:
		return {file_limit(RLIMIT_FSIZE, 16)};
	case child::no_sys:
		return {unmount_sys,
			[] {
				static const std::string why = in_a_child([] { return unmount_sys(); });
				return why.empty()
					       ? why
					       : "/sys cannot be unmounted in a mount namespace of the test's own (its "
						 "mounts cannot be made private where / is no mount point, as in a "
						 "chroot): " +
							 why;
			},
			false, true};
	}
	return {};
}

output_plan plan_for(output how)
{
	const auto blocking_pipe = [](const run_setup &run) { return open_pipe(run, false); };
	const auto nonblocking_pipe = [](const run_setup &run) { return open_pipe(run, true); };
	const auto file = [](int flags) {
		return [flags](const run_setup &run) { return output_ends{open(run.file, flags | O_CLOEXEC), -1}; };
	};
	switch (how) {
	case output::pipe:
		return {blocking_pipe};
	case output::nonblocking_pipe:
		return {nonblocking_pipe, read_late};
	case output::pipe_turns_nonblocking:
		// The flag belongs to the open pipe, which the test shares: vantrel
		// sees it at its next write. The reader then takes a page, which
		// lets vantrel fill the pipe and find it full, and waits.
		return {.open = blocking_pipe,
			.once_started =
				[](running &r) {
					read_three_lines(r.err, r.result.err);
					wait_until_asleep(r.pid);
					fcntl(r.out.child, F_SETFL, fcntl(r.out.child, F_GETFL) | O_NONBLOCK);
					close(r.out.child);
					char page[4096];
					const ssize_t n = read(r.out.test, page, sizeof page);
					r.result.out.append(page, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
					r.result.out_bytes = r.result.out.size();
					usleep(late_reader_wait_us);
				},
			.keeps_child_end = true};
	case output::pipe_flag_flipped:
		return {.open = blocking_pipe, .sharer = flip_the_flag};
	case output::pipe_with_rival:
		return {.open = nonblocking_pipe,
			.check = [](const run_result &r) { EXPECT_GT(r.rival_bytes, 0u) << "the rival never wrote"; },
			.sharer = take_the_room,
			.rival_bytes = true};
	case output::unread_pipe_then_sigbus:
		return {.open = blocking_pipe,
			.once_started =
				[](running &r) {
					read_three_lines(r.err, r.result.err);
					wait_until_asleep(r.pid);
					r.result.descriptors = descriptors_of(r.pid);
					signal_process(r.pid, SIGBUS);
				},
			.read = false};
	case output::reader_gone:
		return {[](const run_setup &run) {
			output_ends ends = open_pipe(run, false);
			close(ends.test);
			ends.test = -1;
			return ends;
		}};
	case output::socket_then_cut:
		// Up to the cut, vantrel has written what the socket holds.
		return {[](const run_setup &) { return open_socket(SOCK_STREAM); },
			[](running &r) {
				read_three_lines(r.err, r.result.err);
				const std::size_t at = r.result.err.find("compressed_payload_offset ");
				const off_t offset = at == r.result.err.npos
							     ? 0
							     : std::stol(r.result.err.substr(at + 26), nullptr, 16);
				wait_until_asleep(r.pid);
				int queued = 0;
				if (ioctl(r.out.test, SIOCINQ, &queued) < 0)
					ADD_FAILURE() << "SIOCINQ: " << std::strerror(errno);
				if (truncate(r.image.c_str(), offset + queued + (12 << 10)) < 0)
					ADD_FAILURE() << "truncate: " << std::strerror(errno);
			}};
	case output::dev_full:
		return {[](const run_setup &) { return output_ends{open("/dev/full", O_WRONLY | O_CLOEXEC), -1}; }};
	case output::closed:
		return {[](const run_setup &) { return output_ends{}; }};
	case output::terminal:
		return {.open =
				[](const run_setup &) {
					int master;
					const int slave = open_terminal(master);
					return output_ends{slave, slave < 0 ? -1 : master};
				},
			.why_not =
				[](const run_setup &, const child_plan &) {
					int master;
					const int slave = open_terminal(master);
					if (slave < 0)
						return std::string("no pseudo-terminal here: ") + std::strerror(errno) +
						       " (no devpts on /dev/pts?)";
					close(slave);
					close(master);
					return std::string();
				}};
	case output::file_read_write:
		return {file(O_RDWR)};
	case output::file_append:
		return {file(O_WRONLY | O_APPEND)};
	case output::loop_device:
		return {.open = [](const run_setup &run) { return loop_output(open_loop_device(run.file)); },
			.why_not = [](const run_setup &run, const child_plan &) { return why_no_loop_device(run); }};
	case output::stacked_loop_device:
		return {.open = [](const run_setup &run) { return loop_output(open_loop_stack(run.file, run.loops)); },
			.why_not = why_no_loop_stack};
	case output::unbound_loop_device:
		return {.open = [](const run_setup &) { return loop_output(open_unbound_loop().child); },
			.why_not = [](const run_setup &run, const child_plan &) { return why_no_loop_device(run); }};
	case output::zram_device:
		return {.open = [](const run_setup &) { return open_zram(); },
			.why_not = [](const run_setup &, const child_plan &) { return why_no_zram(); }};
	case output::datagram_socket:
		return {.open =
				[](const run_setup &) {
					// The kernel doubles it: messages of up to some 64 KiB go through.
					const int send_buffer = 32 << 10;
					const output_ends ends = open_socket(SOCK_DGRAM);
					if (setsockopt(ends.child, SOL_SOCKET, SO_SNDBUF, &send_buffer,
						       sizeof send_buffer) < 0)
						ADD_FAILURE() << "SO_SNDBUF: " << std::strerror(errno);
					return ends;
				},
			.shut_at_the_end = true};
	case output::nonblocking_append_socket:
		return {[](const run_setup &) { return open_socket(SOCK_STREAM, O_NONBLOCK | O_APPEND); }, read_late};
	}
	return {};
}

errors_plan plan_for(errors err)
{
	switch (err) {
	case errors::pipe:
		return {};
	case errors::output:
		return {.as_output = true};
	case errors::file_read_write:
		return {[](const run_setup &run) { return open(run.file, O_RDWR | O_CLOEXEC); }};
	case errors::stacked_loop_device:
		return {[](const run_setup &run) { return open_loop_stack(run.file, run.loops); }, why_no_loop_stack};
	}
	return {};
}
