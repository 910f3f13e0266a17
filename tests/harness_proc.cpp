// SPDX-License-Identifier: MIT
// What the test reads of the processes it started, from /proc, and how it
// waits for them and ends them.
#include "harness_proc.hpp"

#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Waits, up to 10 s, until `pid` is in `state`, or fails as `never` says.
void wait_for_state(pid_t pid, char state, const char *never)
{
	for (int i = 0; i < 1000; i++, usleep(10 * 1000))
		if (process_state(pid) == state)
			return;
	ADD_FAILURE() << never;
}

} // namespace

char process_state(pid_t pid)
{
	const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	// The name in parentheses may itself hold spaces and parentheses, so the last one is sought:
	// "12 (a) b) S 1" gives S. A process that is gone reads as an empty string and gives '\0'.
	const std::size_t state = stat.rfind(')');
	return state != stat.npos && state + 2 < stat.size() ? stat[state + 2] : '\0';
}

void wait_until_asleep(pid_t pid)
{
	wait_for_state(pid, 'S', "the child never waited");
}

void wait_until_stopped(pid_t pid)
{
	wait_for_state(pid, 'T', "the child never stopped");
}

std::string descriptors_of(pid_t pid)
{
	std::vector<int> fds;
	DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if (!dir)
		return "(unknown)";
	while (const dirent *entry = readdir(dir))
		if (entry->d_name[0] != '.')
			fds.push_back(std::atoi(entry->d_name));
	closedir(dir);
	// readdir promises no order; sorted as numbers, 10 comes after 9 and the list can be compared
	// as text.
	std::sort(fds.begin(), fds.end());
	std::string list;
	for (int fd : fds) {
		if (!list.empty())
			list += ' ';
		list += std::to_string(fd);
	}
	return list;
}

void signal_process(pid_t pid, int sig)
{
	// kill takes 0 as the caller's own process group and -1 as every process it may signal, so a
	// pid that was never set must not get there.
	if (pid <= 0) {
		ADD_FAILURE() << "no process to send signal " << sig << " to";
		return;
	}
	kill(pid, sig);
}

long peak_rss_of(pid_t pid)
{
	const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	const std::size_t at = status.find("VmHWM:");
	// The figure is in kB. A zombie has no such line, so the peak must be read before the process
	// ends, or it comes out as 0.
	return at == status.npos ? 0 : std::atol(status.c_str() + at + 6);
}

std::vector<pid_t> children_of(pid_t pid)
{
	const std::string id = std::to_string(pid);
	// This lists the children of the process's main thread alone, not those that another thread
	// forked.
	const std::string list = read_file("/proc/" + id + "/task/" + id + "/children");
	std::vector<pid_t> pids;
	for (std::size_t at = 0; at < list.size();) {
		std::size_t end = list.find(' ', at);
		if (end == list.npos)
			end = list.size();
		if (end > at)
			pids.push_back(std::atoi(list.substr(at, end - at).c_str()));
		at = end + 1;
	}
	return pids;
}

pid_t wait_for_decoder(pid_t pid)
{
	for (int i = 0; i < 1000; i++, usleep(10 * 1000)) {
		const std::vector<pid_t> children = children_of(pid);
		// None or several children keep it polling. The wait for sleep that follows has a limit of
		// its own and records a failure, but the pid is returned all the same.
		if (children.size() == 1 && alive(children[0])) {
			wait_until_asleep(children[0]);
			return children[0];
		}
	}
	ADD_FAILURE() << "vantrel-unpack never started its decoding child";
	return 0;
}

std::string status_field(pid_t pid, const std::string &name)
{
	const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	// The newline before the name keeps "Pid" from matching within "PPid", and means that the
	// file's first line is never found. The 3 added to the name's length below counts the newline,
	// the colon and the tab.
	const std::size_t at = status.find("\n" + name + ":\t");
	return at == status.npos
		       ? ""
		       : status.substr(at + name.size() + 3, status.find('\n', at + 1) - at - name.size() - 3);
}

std::string descriptor_kinds(pid_t pid)
{
	std::string kinds;
	std::istringstream fds(descriptors_of(pid));
	for (std::string fd; fds >> fd;) {
		char target[4096] = {};
		const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
		const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
		const std::string name(target, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
		if (!kinds.empty())
			kinds += ' ';
		// "pipe:[123]" becomes "pipe", while a target without a colon, such as /dev/null, is kept
		// whole. A link that cannot be read adds an empty kind.
		kinds.append(name, 0, name.find(':'));
	}
	return kinds;
}

std::string cpu_limit_of(pid_t pid)
{
	const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
	const std::size_t at = limits.find("Max cpu time");
	if (at == limits.npos)
		return "";
	// 12 is the length of "Max cpu time"; the first word after it is the soft limit, a number of
	// seconds or "unlimited".
	std::istringstream fields(limits.substr(at + 12));
	std::string soft;
	fields >> soft;
	return soft;
}

std::string markers_in_memory_of(pid_t pid)
{
	const std::string id = std::to_string(pid);
	const int mem = open(("/proc/" + id + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
	if (mem < 0)
		return std::string("(memory unreadable: ") + std::strerror(errno) + ")";
	std::vector<bool> found(memory_markers.size());
	std::istringstream maps(read_file("/proc/" + id + "/maps"));
	for (std::string line; std::getline(maps, line);) {
		std::uint64_t start = 0, end = 0;
		char perms[5] = {};
		if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &start, &end, perms) != 3 ||
		    perms[0] != 'r' || line.find("[vvar") != line.npos)
			continue;
		// A sanitizer's shadow is terabytes of reservation, which holds no
		// string.
		if (end - start > (256u << 20))
			continue;
		// A MiB at a time, each after the last 64 bytes of the one before,
		// so that a marker across two is found.
		std::string bytes;
		// The buffer starts empty for each mapping, so a marker that runs from one mapping into
		// the next is not found. The 64 bytes carried over suffice for markers of up to 65 bytes.
		for (std::uint64_t at = start; at < end;) {
			const std::size_t kept = std::min<std::size_t>(bytes.size(), 64);
			bytes.erase(0, bytes.size() - kept);
			const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 1 << 20));
			bytes.resize(kept + size);
			const ssize_t n = pread(mem, bytes.data() + kept, size, static_cast<off_t>(at));
			// Where a page cannot be read, the rest of this mapping is passed over and the search
			// goes on with the next one.
			if (n <= 0)
				break;
			// A short read leaves zeros at the end of the buffer; they are cut off, so that the
			// bytes kept for the next round are real ones.
			bytes.resize(kept + static_cast<std::size_t>(n));
			at += static_cast<std::uint64_t>(n);
			for (std::size_t i = 0; i < memory_markers.size(); i++)
				if (bytes.find(memory_markers[i]) != bytes.npos)
					found[i] = true;
		}
	}
	close(mem);
	std::string list;
	for (std::size_t i = 0; i < memory_markers.size(); i++)
		if (found[i])
			list += (list.empty() ? "" : " ") + memory_markers[i];
	return list;
}

bool alive(pid_t pid)
{
	// A zombie keeps its entry in /proc until it is reaped, but counts as ended here.
	const char state = process_state(pid);
	return state != '\0' && state != 'Z';
}

found_process found(pid_t pid)
{
	const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	// The 22nd field, counted from the 3rd, which follows the name's last
	// parenthesis.
	std::size_t at = stat.rfind(')');
	// Each step moves to the space before the next field, so 20 steps from the parenthesis end
	// just before the 22nd, the start time. The check for npos matters: npos + 1 wraps to 0 and
	// would restart the search at the front.
	for (int field = 2; at != stat.npos && field < 22; field++)
		at = stat.find(' ', at + 1);
	return {pid, at == stat.npos ? "" : stat.substr(at + 1, stat.find(' ', at + 1) - at - 1)};
}

int end_children(const std::vector<found_process> &children)
{
	int left = 0;
	for (const found_process &child : children) {
		// A pid can be given to a new process once its owner is gone, so the start time must match
		// too; otherwise a stranger could be killed. A child recorded with no start time counts as
		// ended.
		const auto still = [&] {
			return !child.start.empty() && alive(child.pid) && found(child.pid).start == child.start;
		};
		// Each child gets up to a second to end by itself; the count returned is of those that had
		// to be killed.
		for (int i = 0; i < 100 && still(); i++)
			usleep(10 * 1000);
		if (still()) {
			left++;
			signal_process(child.pid, SIGKILL);
		}
	}
	return left;
}
