// SPDX-License-Identifier: MIT
// One run of a program, from fork to its status, and the check of a row.
#include "harness.hpp"

#include "harness_faults.hpp"
#include "harness_plans.hpp"
#include "harness_proc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Why a plan that injects a fault would meet none here, or empty.
std::string why_no_fault(const child_plan &setup)
{
	static const std::string why = why_nothing_refused();
	return setup.injects ? why : std::string();
}

[[noreturn]] void child_fail(const char *what)
{
	dprintf(2, "test child: %s: %s\n", what, std::strerror(errno));
	_exit(127);
}

// What a shell hands a command: descriptors 0, 1 and 2, nothing else. The
// test runner's own (CTest's log, the other ends of the pipes) close on exec.
void only_standard_descriptors()
{
	if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
		return;
	for (int fd = 3; fd < 4096; fd++)
		fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// qemu-user also runs the tests without an emulator named to CMake, where
// binfmt_misc hands it every program of this architecture (an arm64 chroot
// on an amd64 machine): uname then gives the emulated machine, and the
// kernel's own architecture is another.
bool runs_emulated()
{
	if (std::string_view(VANTREL_EMULATOR) != "")
		return true;
	utsname machine;
	const std::string kernel_arch = read_file("/proc/sys/kernel/arch");
	return uname(&machine) == 0 && !kernel_arch.empty() && kernel_arch != std::string(machine.machine) + "\n";
}

} // namespace

const bool emulated = runs_emulated();

namespace {

// The child: standard input a good image that no program reads, standard
// output and error as the plans say, then the run's signals, environment
// and setup, and the program executed.
[[noreturn]] void run_child(running &r, const child_plan &setup, int err, bool err_as_output)
{
	const run_setup &run = r.run;
	int in = open(in_fixtures("good").c_str(), O_RDONLY);
	if (in < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0)
		child_fail("stdin/stderr");
	if (r.out.child < 0)
		close(1);
	else if (dup2(r.out.child, 1) < 0)
		child_fail("stdout");
	if (err_as_output && dup2(1, 2) < 0)
		child_fail("2>&1");
	if (run.stdin_closed)
		close(0);
	if (run.sigpipe_ignored)
		signal(SIGPIPE, SIG_IGN);
	if (run.sigchld_ignored)
		signal(SIGCHLD, SIG_IGN);
	if (run.sighup_ignored)
		signal(SIGHUP, SIG_IGN);
	// A job of its own, as a shell starts one: in a group that CTest's
	// session may leave orphaned, whatever exits there would have the kernel
	// hang the stopped processes up.
	if (run.stop_decoder || run.stop_run_for)
		setpgid(0, 0);
	sigset_t pipe_signal;
	sigemptyset(&pipe_signal);
	sigaddset(&pipe_signal, SIGPIPE);
	if (run.sigpipe_blocked)
		sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
	for (const std::string &variable : run.env)
		putenv(const_cast<char *>(variable.c_str()));
	// Nothing of the run outlives the test, even one killed.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (run.path) {
		const std::string path = run.path[0] == '@' ? in_fixtures(run.path + 1) : run.path;
		setenv("PATH", path.c_str(), 1);
	}
	if (chdir(fixture_dir.c_str()) < 0)
		child_fail("chdir");
	only_standard_descriptors();
	// A SIGBUS row would leave a core file behind.
	const struct rlimit no_core = {0, 0};
	setrlimit(RLIMIT_CORE, &no_core);
	if (!setup.set_up())
		child_fail("setup");

	std::vector<std::string> args;
	for (const std::string &arg : run.argv)
		args.push_back(!arg.starts_with("@") ? arg
			       : setup.fixture_copy  ? arg.substr(1)
						     : in_fixtures(arg.substr(1)));
	// qemu-user refuses seccomp: there the decoder runs unconfined, as the
	// option says.
	if (emulated && std::string_view(run.program) == VANTREL_UNPACK_PATH)
		args.insert(args.begin() + (args.empty() ? 0 : 1), "--no-sandbox");
	const std::string program = !setup.fixture_copy					   ? run.program
				    : std::string_view(run.program) == VANTREL_UNPACK_PATH ? "./vantrel-unpack"
											   : "./vantrel";
	std::string path = program;
	const std::string emulator = VANTREL_EMULATOR;
	if (!emulator.empty()) {
		// qemu's -0 sets the argument vector's first element.
		const std::string name = args.empty() ? "" : args[0];
		args.erase(args.begin(), args.begin() + (args.empty() ? 0 : 1));
		args.insert(args.begin(), {emulator, "-0", name, program});
		path = emulator;
	}
	std::vector<char *> c_args;
	for (std::string &arg : args)
		c_args.push_back(arg.data());
	c_args.push_back(nullptr);
	execv(path.c_str(), c_args.data());
	child_fail("exec");
}

// The run's faults on vantrel-unpack's side: once its decoding child waits,
// the child is looked at; then a signal goes to vantrel-unpack, the child
// stopped first, or SIGKILL to the child itself.
void inflict_signals(running &r)
{
	const run_setup &run = r.run;
	if (!run.watch_decoder && !run.kill_signal && !run.kill_decoder && !run.hangup && !run.stop_decoder &&
	    !run.stop_run_for && !run.read_decoder_memory)
		return;
	const pid_t decoder = wait_for_decoder(r.pid);
	r.decoder = found(decoder);
	r.result.decoder_seccomp = status_field(decoder, "Seccomp");
	r.result.decoder_filters = status_field(decoder, "Seccomp_filters");
	r.result.decoder_descriptors = descriptor_kinds(decoder);
	r.result.decoder_cpu_limit = cpu_limit_of(decoder);
	if (run.read_decoder_memory)
		r.result.decoder_memory = markers_in_memory_of(decoder);
	if (run.hangup) {
		signal_process(decoder, SIGHUP);
		signal_process(r.pid, SIGHUP);
	}
	if (run.stop_decoder)
		signal_process(decoder, SIGSTOP);
	if (run.stop_run_for && decoder > 0) {
		// As Ctrl-Z stops the job, and fg continues it.
		signal_process(r.pid, SIGSTOP);
		signal_process(decoder, SIGSTOP);
		wait_until_stopped(r.pid);
		wait_until_stopped(decoder);
		sleep(run.stop_run_for);
		signal_process(decoder, SIGCONT);
		signal_process(r.pid, SIGCONT);
	}
	if (run.kill_signal && decoder > 0) {
		// Stopped, the child would outlive a parent whose end reached it
		// only through its channel: it must be ended with it all the same.
		signal_process(decoder, SIGSTOP);
		wait_until_stopped(decoder);
	}
	if (run.kill_decoder)
		signal_process(decoder, SIGKILL);
	if (run.kill_signal) {
		signal_process(r.pid, run.kill_signal);
		// Once it has gone, nothing of its own is left to end the child.
		for (int i = 0; i < 1000 && alive(r.pid); i++)
			usleep(1000);
		if (decoder > 0)
			r.result.children_left = end_children({r.decoder});
	}
}

// Takes `got`, read from standard output, into the result, and changes the
// image once the run's change_after bytes have come.
void take_output(running &r, std::string_view got)
{
	run_result &result = r.result;
	// Keep the first 16 MiB and the last bytes; count them all.
	if (result.out.size() < (16u << 20))
		result.out += got;
	result.out_tail += got;
	if (result.out_tail.size() > 16)
		result.out_tail.erase(0, result.out_tail.size() - 16);
	// Every 16 MiB: the memory of a run that holds its pages grows with
	// what it has written.
	if (result.out_bytes / (16 << 20) != (result.out_bytes + got.size()) / (16 << 20))
		result.peak_rss_kib = std::max(result.peak_rss_kib, peak_rss_of(r.pid));
	const bool changes = r.run.image_change != change::none && result.out_bytes < r.run.change_after &&
			     result.out_bytes + got.size() >= r.run.change_after;
	result.out_bytes += got.size();
	if (changes) {
		wait_until_asleep(r.pid);
		change_image(r.image, r.run);
	}
}

// Reads standard error, and standard output where the test has an end of
// it, until both end.
void read_to_the_end(running &r, const output_plan &output)
{
	std::vector<pollfd> fds = {{r.err, POLLIN, 0}};
	if (r.out.test >= 0 && output.read)
		fds.push_back({r.out.test, POLLIN, 0});
	// A datagram is read whole or cut short, so the buffer holds the
	// largest that vantrel writes.
	static std::vector<char> buffer(chunk);
	while (!fds.empty()) {
		poll(fds.data(), fds.size(), -1);
		for (auto it = fds.begin(); it != fds.end();) {
			if (!it->revents) {
				++it;
				continue;
			}
			const bool is_out = it->fd == r.out.test;
			const ssize_t n = read(it->fd, buffer.data(), output.sharer && is_out ? 4096 : buffer.size());
			if (n <= 0) {
				if (is_out)
					r.result.pipe_size = fcntl(r.out.test, F_GETPIPE_SZ);
				// vantrel has gone; then the pipe ends once the sharer has.
				if (!is_out && r.sharer > 0)
					signal_process(r.sharer, SIGKILL);
				if (!is_out && output.shut_at_the_end)
					shutdown(r.out.test, SHUT_RD);
				it = fds.erase(it);
				continue;
			}
			std::string_view got(buffer.data(), static_cast<std::size_t>(n));
			std::string payload_part;
			if (is_out && output.rival_bytes) {
				std::copy_if(got.begin(), got.end(), std::back_inserter(payload_part),
					     [](char c) { return c != rival_byte; });
				r.result.rival_bytes += got.size() - payload_part.size();
				got = payload_part;
			}
			if (is_out && output.sharer)
				usleep(50);
			if (is_out)
				take_output(r, got);
			else
				r.result.err += got;
			++it;
		}
	}
}

} // namespace

run_result start(const run_setup &run)
{
	const output_plan output = plan_for(run.how);
	const errors_plan errors = plan_for(run.err);
	const child_plan setup = plan_for(run.setup);
	if (const std::string why = why_no_fault(setup); !why.empty()) {
		ADD_FAILURE() << why;
		return {};
	}
	running r = {.run = run};
	if (!run.argv.empty())
		r.image = run.argv.back().starts_with("@") ? in_fixtures(run.argv.back().substr(1)) : run.argv.back();

	int err[2];
	if (pipe2(err, O_CLOEXEC) < 0)
		ADD_FAILURE() << "pipe: " << std::strerror(errno);
	r.err = err[0];
	r.out = output.open(run);
	const int err_file = errors.open(run);

	r.pid = fork();
	if (r.pid == 0)
		run_child(r, setup, err_file >= 0 ? err_file : err[1], errors.as_output);
	close(err[1]);
	close(err_file);
	if (output.sharer)
		r.sharer = start_sharer(output.sharer, r.out.child);
	if (!output.keeps_child_end)
		close(r.out.child);

	inflict_signals(r);
	output.once_started(r);
	read_to_the_end(r, output);

	int status;
	struct rusage usage;
	wait4(r.pid, &status, 0, &usage);
	if (r.sharer > 0)
		waitpid(r.sharer, nullptr, 0);
	if (run.stop_decoder && r.decoder.pid > 0)
		r.result.children_left = end_children({r.decoder});
	// Closed only now, so that the reader's going cannot end the run first.
	close(r.err);
	close(r.out.test);
	// The keeper gives its device back once the test lets go.
	close(r.out.hold);
	if (r.out.keeper > 0)
		waitpid(r.out.keeper, nullptr, 0);
	run_result &result = r.result;
	result.max_rss_kib = usage.ru_maxrss;
	result.context_switches = usage.ru_nvcsw;
	result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
			     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	if (WIFEXITED(status))
		result.exit_status = WEXITSTATUS(status);
	else
		result.signal = WTERMSIG(status);
	// qemu-user adds a line of its own when a signal that dumps core ends
	// the program, whether or not the test was told of an emulator.
	if (const std::size_t qemu = result.err.find("qemu: uncaught target signal"); qemu != result.err.npos)
		result.err.erase(qemu, result.err.find('\n', qemu) + 1 - qemu);
	return result;
}

std::string why_not_here(const run_setup &run)
{
	const child_plan setup = plan_for(run.setup);
	std::string why = setup.why_not();
	if (why.empty())
		why = plan_for(run.how).why_not(run, setup);
	if (why.empty())
		why = plan_for(run.err).why_not(run, setup);
	if (!why.empty())
		return why;
	if (run.pipe_size) {
		int ends[2];
		if (pipe(ends) < 0)
			return "pipe";
		const bool resizes = fcntl(ends[1], F_SETPIPE_SZ, run.pipe_size) >= 0;
		close(ends[0]);
		close(ends[1]);
		if (!resizes)
			return std::string("F_SETPIPE_SZ: ") + std::strerror(errno);
	}
	return {};
}

void PrintTo(const run_case &c, std::ostream *os)
{
	*os << c.name;
}

void PrintTo(const image_change_case &c, std::ostream *os)
{
	*os << c.name;
}

void check_run(const char *program, const run_case &c)
{
	run_setup setup = c.run;
	setup.program = program;
	const std::string file = c.run.file ? in_fixtures(c.run.file) : "";
	if (c.run.file)
		setup.file = file.c_str();
	if (const std::string why = why_not_here(setup); !why.empty())
		GTEST_SKIP() << why;
	static const std::string no_strict_mode = why_no_strict_mode();
	if (c.decoder_seccomp && !no_strict_mode.empty())
		GTEST_SKIP() << no_strict_mode;
	if (c.run.read_decoder_memory && emulated)
		GTEST_SKIP() << "the decoding child's memory is qemu-user's, which holds copies of its own";
	if (const std::string why = why_no_fault(plan_for(c.run.setup)); !why.empty())
		FAIL() << why;

	const run_result r = start(setup);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.exit_status, c.exit_status);
	EXPECT_EQ(r.signal, c.signal);
	if (c.out_written == written::prefix) {
		EXPECT_LE(r.out_bytes, c.out.size());
		EXPECT_TRUE(c.out.starts_with(r.out)) << "standard output is no part of what the run writes";
	} else {
		EXPECT_EQ(r.out_bytes, c.out.size());
		EXPECT_TRUE(r.out == c.out) << "standard output differs from the payload";
	}
	if (c.run.file) {
		EXPECT_TRUE(read_file(file) == c.file_after) << c.run.file << " differs";
	}
	plan_for(c.run.how).check(r);
	if (c.run.kill_signal || c.run.stop_decoder) {
		EXPECT_EQ(r.children_left, 0) << "the decoding child outlived the run";
	}
	if (c.decoder_seccomp) {
		EXPECT_EQ(r.decoder_seccomp, c.decoder_seccomp);
		EXPECT_EQ(r.decoder_descriptors, "socket") << "the decoding child holds more than its channel";
	}
	// Before Linux 5.9, which counts them, the field is missing.
	if (c.decoder_filters && !r.decoder_filters.empty()) {
		EXPECT_EQ(r.decoder_filters, c.decoder_filters);
	}
	if (c.decoder_cpu_limit) {
		EXPECT_EQ(r.decoder_cpu_limit, c.decoder_cpu_limit);
	}
	if (c.run.read_decoder_memory) {
		EXPECT_EQ(r.decoder_memory, "") << "the decoding child holds the caller's arguments or environment";
	}
	if (c.pipe_size_at_least) {
		EXPECT_GE(r.pipe_size, c.pipe_size_after);
	} else if (c.pipe_size_after) {
		EXPECT_EQ(r.pipe_size, c.pipe_size_after);
	}
}
