// SPDX-License-Identifier: MIT
#include "proc_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

long read_proc(const char *path, char *buffer, std::size_t size)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	std::size_t got = 0;
	// One byte is kept for the null; a longer file is cut short there, without an error.
	for (ssize_t n; got < size - 1 && (n = read(fd, buffer + got, size - 1 - got)) != 0;) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			// close may overwrite the errno that read left.
			const int error = errno;
			close(fd);
			errno = error;
			return -1;
		}
		got += static_cast<std::size_t>(n);
	}
	close(fd);
	buffer[got] = '\0';
	return static_cast<long>(got);
}

const char *stat_field(const char *stat, int number)
{
	const char *at = strrchr(stat, ')');
	// The parenthesis ends field 2, so field 3 takes one step, to the space after it.
	for (int field = 2; at && field < number; field++)
		at = strchr(at + 1, ' ');
	return at ? at + 1 : nullptr;
}
