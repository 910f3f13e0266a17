// SPDX-License-Identifier: MIT
#include "handover.hpp"

#include <err.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "decode_status.hpp"
#include "output.hpp"
#include "proc_file.hpp"

// A child that makes no progress for this long, neither handing a slot
// over nor taking CPU time, is stopped or blocked, and is ended: no working
// disk takes this long for the image's pages, and a batch job that waits
// on it is not kept waiting much longer.
static const unsigned idle_limit = 30;

void quit(int status)
{
	syscall(SYS_exit, status);
}

void fail_step(int fd, int status, std::uint64_t size)
{
	const std::uint64_t word =
		setup_report | std::uint64_t{static_cast<unsigned>(errno) & 0x7fffff} << 40 | report_size(size);
	(void)!write(fd, &word, sizeof word);
	quit(status);
}

static void transfer(int fd, void *data, std::size_t size, bool out)
{
	auto *at = static_cast<unsigned char *>(data);
	while (size > 0) {
		// A parent that has gone ends the child by SIGPIPE, or by the
		// end of the channel.
		const ssize_t n = out ? write(fd, at, size) : read(fd, at, size);
		// An emulator's handler of a signal ignored here (nohup's SIGHUP)
		// interrupts the call.
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			quit(channel_lost);
		at += n;
		size -= static_cast<std::size_t>(n);
	}
}

unsigned char *next_slot(sink &out)
{
	if (out.filled == 0 && out.handed_over == out.slots) {
		char reply;
		transfer(out.fd, &reply, 1, false);
		out.handed_over--;
	}
	return out.ring + static_cast<std::size_t>(out.next) * out.slot_size + out.filled;
}

std::size_t room_in(const sink &out)
{
	const std::size_t room = out.slot_size - out.filled;
	const std::uint64_t left = std::uint64_t{out.trailer_size} + 1 - out.total;
	return left < room ? static_cast<std::size_t>(left) : room;
}

void hand_over(sink &out)
{
	if (out.filled == 0)
		return;
	std::uint64_t count = out.filled;
	transfer(out.fd, &count, sizeof count, true);
	out.handed_over++;
	out.next = (out.next + 1) % out.slots;
	out.filled = 0;
}

bool fill(sink &out, std::size_t size)
{
	out.filled += size;
	out.total += size;
	if (out.filled == out.slot_size || out.total > out.trailer_size)
		hand_over(out);
	return out.total <= out.trailer_size;
}

// The CPU time that `pid` has taken, in clock ticks, from /proc/PID/stat;
// -1 where it cannot be read.
static long cpu_ticks(pid_t pid)
{
	char path[32], stat[1024];
	snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
	if (read_proc(path, stat, sizeof stat) < 0)
		return -1;
	// utime and stime are the 14th and 15th fields.
	const char *const times = stat_field(stat, 14);
	unsigned long user, system;
	return times && sscanf(times, "%lu %lu", &user, &system) == 2 ? static_cast<long>(user + system) : -1;
}

// Seconds are counted, not a deadline: a run stopped and continued (Ctrl-Z,
// fg) is not ended for the time it was stopped.
void idle_second(progress &watch)
{
	const long cpu = cpu_ticks(watch.pid);
	if (cpu >= 0 && cpu != watch.cpu) {
		watch.cpu = cpu;
		watch.idle = 0;
		return;
	}
	if (++watch.idle < idle_limit)
		return;
	kill(watch.pid, SIGKILL);
	errx(1, "%s: decoder made no progress for %u s", watch.name, idle_limit);
}

bool next_count(int channel, std::uint64_t &count, progress &watch, bool said_only)
{
	unsigned char *data = reinterpret_cast<unsigned char *>(&count);
	unsigned interrupted = 0;
	for (std::size_t left = sizeof count; left > 0;) {
		struct pollfd in = {channel, POLLIN, 0};
		const int ready = said_only ? 1 : poll(&in, 1, 1000);
		if (ready == 0) {
			idle_second(watch);
			continue;
		}
		const ssize_t n = ready < 0   ? -1
				  : said_only ? recv(channel, data, left, MSG_DONTWAIT)
					      : read(channel, data, left);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			errno = ECONNRESET;
		if (n < 0 && errno == EINTR) {
			if (++interrupted == stall_limit)
				err(1, ready < 0 ? "poll" : "read");
			continue;
		}
		interrupted = 0;
		if (n < 0 && ready < 0)
			err(1, "poll");
		// A child that ends with answers unread resets the channel, once
		// all it said has been read.
		if (n == 0 || (n < 0 && errno == ECONNRESET)) {
			if (left == sizeof count)
				return false;
			kill(watch.pid, SIGKILL);
			errx(1, "%s: decoder's word ended after %zu of its %zu bytes", watch.name, sizeof count - left,
			     sizeof count);
		}
		if (n < 0)
			err(1, "read");
		data += n;
		left -= static_cast<std::size_t>(n);
		watch.idle = 0;
	}
	return true;
}

bool answer(int channel)
{
	for (unsigned interrupted = 0; send(channel, "", 1, MSG_NOSIGNAL) < 0;) {
		if (errno == EINTR && ++interrupted < stall_limit)
			continue;
		if (errno != EPIPE && errno != ECONNRESET)
			err(1, "send");
		return false;
	}
	return true;
}
