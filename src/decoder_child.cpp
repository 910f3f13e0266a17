// SPDX-License-Identifier: MIT
/*
 * The decoding child. It holds nothing but the image's mapping, which it
 * reads the stream from, the slots it decodes the kernel into, which it
 * shares with the parent, and a socket on which it hands each slot over. It
 * reserves all the memory its decoder will use, then confines itself to
 * read, write and exit: a flaw in a decoder that a crafted image reaches
 * can then do no more than hand over wrong bytes, which the parent bounds
 * and judges.
 */

#include "decoder_child.hpp"

#include <err.h>
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "codecs.hpp"
#include "confine.hpp"
#include "decode_status.hpp"
#include "handover.hpp"
#include "wipe.hpp"

// Closes every descriptor but `fd`, also where close_range is missing (a
// kernel before 5.9, an emulator).
static void close_all_but(int fd)
{
	const auto keep = static_cast<unsigned>(fd);
	if ((keep == 0 || close_range(0, keep - 1, 0) == 0) && close_range(keep + 1, ~0u, 0) == 0)
		return;
	struct rlimit open_files;
	if (getrlimit(RLIMIT_NOFILE, &open_files) < 0)
		fail_step(fd, descriptors_kept, 0);
	if (open_files.rlim_cur == RLIM_INFINITY) {
		errno = EMFILE;
		fail_step(fd, descriptors_kept, 0);
	}
	for (unsigned other = 0; other < open_files.rlim_cur; other++)
		if (other != keep)
			close(static_cast<int>(other));
}

// What the child is given besides the stream and its sink.
struct child_setup {
	pid_t parent;
	bool confine;
	unsigned long cpu_seconds;
	char **argv;
};

static void decode_in_child(const kernel_stream &stream, sink out, const child_setup &setup)
{
	// It ends with the parent, however that ends, rather than decode on
	// for no one.
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0)
		fail_step(out.fd, no_death_signal, 0);
	if (getppid() != setup.parent) {
		errno = ESRCH;
		fail_step(out.fd, parent_gone, 0);
	}
	// The image's mapping stays when its descriptor goes.
	close_all_but(out.fd);
	// A handler of the parent's ends in calls that the confinement kills:
	// it goes back to the default. A signal that the caller ignored (nohup's
	// SIGHUP) stays ignored; a parent gone ends the child all the same, by
	// its death signal or by the end of the channel.
	for (int signal_number = 1; signal_number < NSIG; signal_number++) {
		struct sigaction action;
		// The C library's own signals it keeps to itself, and refuses.
		if (sigaction(signal_number, nullptr, &action) < 0)
			continue;
		if (((action.sa_flags & SA_SIGINFO) ||
		     (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)) &&
		    signal(signal_number, SIG_DFL) == SIG_ERR)
			fail_step(out.fd, signals_kept, 0);
	}
	sigset_t none;
	sigemptyset(&none);
	if (sigprocmask(SIG_SETMASK, &none, nullptr) < 0)
		fail_step(out.fd, signals_kept, 0);

	// qemu-user answers /proc/self's files from files of its own, which
	// the caller's ulimit -f would end the child for as they are written.
	// The wipe matters to a confined child alone: one that is not could
	// read the caller's strings from /proc anyway.
	struct sigaction file_size;
	if (sigaction(SIGXFSZ, nullptr, &file_size) < 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
		fail_step(out.fd, signals_kept, 0);
	if (!wipe_caller(setup.argv) && setup.confine)
		fail_step(out.fd, not_wiped, 0);
	if (sigaction(SIGXFSZ, &file_size, nullptr) < 0)
		fail_step(out.fd, signals_kept, 0);

	// A decoder that spins, on a stream crafted for it, ends all the same.
	struct rlimit cpu;
	if (getrlimit(RLIMIT_CPU, &cpu) < 0)
		fail_step(out.fd, no_cpu_limit, 0);
	if (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > setup.cpu_seconds + 1)
		cpu.rlim_max = setup.cpu_seconds + 1;
	if (cpu.rlim_cur == RLIM_INFINITY || cpu.rlim_cur > setup.cpu_seconds)
		cpu.rlim_cur = setup.cpu_seconds;
	if (cpu.rlim_cur > cpu.rlim_max)
		cpu.rlim_cur = cpu.rlim_max;
	if (setrlimit(RLIMIT_CPU, &cpu) < 0)
		fail_step(out.fd, no_cpu_limit, 0);

	// The stream's pages mapped in one call, not faulted in one by one.
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	const uintptr_t first = reinterpret_cast<uintptr_t>(stream.bytes) / page * page;
	madvise(reinterpret_cast<void *>(first), reinterpret_cast<uintptr_t>(stream.bytes) + stream.size - first,
		MADV_POPULATE_READ);

	const codec_entry &codec = codec_entry_for(stream.format->kind);
	decoder d = {};
	d.kind = stream.format->kind;
	d.in = stream.bytes;
	d.size = stream.size;
	d.trailer_size = stream.trailer_size;
	const int status = codec.set_up(d);
	if (status == no_room)
		fail_step(out.fd, no_room, d.asked);
	if (status != decoded)
		quit(status);

	// The parent checks it too, in /proc: a filter in place may fake the
	// call's success.
	if (setup.confine && confine_to_read_write() == confinement::unconfined)
		fail_step(out.fd, not_confined, 0);
	const int result = codec.decode(d, out);
	// What was decoded before the end, or before a fault.
	hand_over(out);
	quit(result);
}

decoder_child start_decoder(const kernel_stream &stream, bool confine, char **argv)
{
	// Shared, so that the parent writes the kernel out from where the
	// child decoded it, with no copy between them.
	const memory_plan plan = codec_entry_for(stream.format->kind).ring;
	void *const ring = mmap(nullptr, plan.slots * plan.slot_size, PROT_READ | PROT_WRITE,
				MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE | MAP_POPULATE, -1, 0);
	if (ring == MAP_FAILED)
		err(1, "mmap");
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
		err(1, "socketpair");
	// A SIGCHLD that the caller ignored would have the child reaped before
	// it could be waited for.
	if (signal(SIGCHLD, SIG_DFL) == SIG_ERR)
		err(1, "signal");
	// 10 s, and 1 s for each MiB of the stream and of the kernel: a
	// hundred times what the slowest format, bzip2, takes here, and room
	// for an emulator.
	const auto cpu_seconds = static_cast<unsigned long>(10 + (stream.size + uint64_t{stream.trailer_size}) / mib);
	const child_setup setup = {getpid(), confine, cpu_seconds, argv};
	const pid_t pid = fork();
	if (pid < 0)
		err(1, "fork");
	auto *const slots = static_cast<unsigned char *>(ring);
	if (pid == 0)
		decode_in_child(stream, {ends[1], slots, plan.slot_size, plan.slots, 0, 0, 0, 0, stream.trailer_size},
				setup);
	close(ends[1]);
	return {pid, ends[0], slots, plan.slot_size, plan.slots, cpu_seconds};
}
