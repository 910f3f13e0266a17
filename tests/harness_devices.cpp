// SPDX-License-Identifier: MIT
// The devices that a run's output may be: a pseudo-terminal, loop devices
// and a zram device, each set up for the run and given back after it.
#include "harness_devices.hpp"

#include "harness.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/loop.h>

namespace {

// The path of the device that descriptor `fd` has open.
std::string device_path(int fd)
{
	char path[64] = {};
	const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
	return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}

// Writes `text` to the sysfs file `path`.
bool write_text(const std::string &path, std::string_view text)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	const int error = errno;
	close(fd);
	errno = error;
	return written;
}

const std::string zram_control = "/sys/class/zram-control";

// The number of a zram device that no one has set up, or -1.
int unused_zram()
{
	for (int n = 0; n < 64; n++)
		if (read_file("/sys/block/zram" + std::to_string(n) + "/initstate") == "0\n")
			return n;
	return -1;
}

} // namespace

int open_terminal(int &master)
{
	master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master < 0)
		return -1;
	const int slave = grantpt(master) < 0 || unlockpt(master) < 0 ? -1 : open(ptsname(master), O_RDWR | O_NOCTTY);
	if (slave < 0)
		close(master);
	return slave;
}

int open_loop_device(const char *path)
{
	const int file = open(path, O_RDWR | O_CLOEXEC);
	const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	int loop = -1;
	// Another process may take the free device first, or, as the test of a
	// device with no file does, hold it for a run: it is asked for again,
	// for up to a second.
	for (int tries = 0; file >= 0 && control >= 0 && loop < 0 && tries < 100; tries++) {
		const int n = ioctl(control, LOOP_CTL_GET_FREE);
		if (n < 0)
			break;
		loop = open(("/dev/loop" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC);
		struct loop_config config = {};
		config.fd = static_cast<std::uint32_t>(file);
		config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
		if (loop >= 0 && ioctl(loop, LOOP_CONFIGURE, &config) < 0) {
			const int error = errno;
			close(loop);
			loop = -1;
			errno = error;
			if (error != EBUSY)
				break;
			usleep(10 * 1000);
		}
	}
	const int error = errno;
	close(file);
	close(control);
	errno = error;
	return loop;
}

int open_loop_stack(const char *path, int loops)
{
	int top = open_loop_device(path);
	for (int i = 1; top >= 0 && i < loops; i++) {
		const int upper = open_loop_device(device_path(top).c_str());
		const int error = errno;
		close(top);
		top = upper;
		errno = error;
	}
	return top;
}

output_ends open_zram()
{
	const std::string added = read_file(zram_control + "/hot_add");
	const int n = added.empty() ? unused_zram() : std::atoi(added.c_str());
	const std::string device = "zram" + std::to_string(n);
	int hold[2];
	if (n < 0 || pipe2(hold, O_CLOEXEC) < 0) {
		ADD_FAILURE() << "no zram device to be had";
		return {};
	}
	const pid_t keeper = fork();
	if (keeper < 0) {
		ADD_FAILURE() << "fork: " << std::strerror(errno);
		close(hold[0]);
		close(hold[1]);
		if (!added.empty())
			write_text(zram_control + "/hot_remove", std::to_string(n));
		return {};
	}
	if (keeper == 0) {
		// It holds nothing of the test's, which a reader of the test's
		// output would wait for.
		for (int fd = 0; fd < 4096; fd++)
			if (fd != hold[0])
				close(fd);
		char byte;
		bool set_up = false;
		for (ssize_t got; (got = read(hold[0], &byte, 1)) != 0;)
			if (got > 0)
				set_up = true;
			else if (errno != EINTR)
				break;
		// The run's descriptors may take a moment to go.
		for (int i = 0; set_up && i < 100 && !write_text("/sys/block/" + device + "/reset", "1"); i++)
			usleep(10 * 1000);
		if (!added.empty())
			write_text(zram_control + "/hot_remove", std::to_string(n));
		_exit(0);
	}
	close(hold[0]);
	// A device that was free may have been taken by another test between
	// the looking and the setting up: it is free again once that run ends.
	bool set_up;
	for (int i = 0; !(set_up = write_text("/sys/block/" + device + "/disksize", "1M")) && errno == EBUSY && i < 200;
	     i++)
		usleep(10 * 1000);
	if (!set_up)
		ADD_FAILURE() << device << ": disksize: " << std::strerror(errno);
	else if (write(hold[1], "", 1) != 1)
		ADD_FAILURE() << "write to the keeper: " << std::strerror(errno);
	return {open(("/dev/" + device).c_str(), O_WRONLY | O_CLOEXEC), -1, keeper, hold[1]};
}

std::string why_no_zram()
{
	if (geteuid() != 0)
		return "setting up a zram device needs root";
	if (access(zram_control.c_str(), F_OK) < 0)
		return "no zram here: " + zram_control + " is missing (the zram module is not loaded)";
	const int fd = open((zram_control + "/hot_add").c_str(), O_RDONLY | O_CLOEXEC);
	const int error = errno;
	close(fd);
	if (fd < 0 && unused_zram() < 0)
		return std::string("no zram device can be added here (hot_add: ") + std::strerror(error) +
		       "), and none is free";
	return {};
}

output_ends open_unbound_loop()
{
	const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	int loop = -1;
	for (int tries = 0; control >= 0 && loop < 0 && tries < 10; tries++) {
		const int n = ioctl(control, LOOP_CTL_GET_FREE);
		if (n < 0)
			break;
		loop = open(("/dev/loop" + std::to_string(n)).c_str(), O_WRONLY | O_EXCL | O_CLOEXEC);
		struct loop_info64 info;
		if (loop >= 0 && (ioctl(loop, LOOP_GET_STATUS64, &info) == 0 || errno != ENXIO)) {
			close(loop);
			loop = -1;
			errno = EBUSY;
		}
	}
	const int error = errno;
	close(control);
	errno = error;
	return {loop, -1};
}

std::string why_no_loop_device(const run_setup &run)
{
	const int loop = run.file ? open_loop_device(run.file) : open_unbound_loop().child;
	if (loop < 0)
		return std::string("no loop device can be set up here: ") + std::strerror(errno);
	close(loop);
	return {};
}
