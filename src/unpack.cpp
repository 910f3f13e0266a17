// SPDX-License-Identifier: MIT
/*
 * vantrel-unpack: write the kernel inside an x86 Linux kernel image
 * (bzImage) to standard output, decompressed.
 *
 * The payload is found through the setup header, as vantrel finds it, and
 * its format told from its first bytes. A forked feeder writes it, without
 * the size the build appended, from the image's mapping into that format's
 * decompressor. The decompressor writes a regular file on a local file
 * system itself, bounded by a file size limit; any other output is passed
 * through to standard output. Either way the kernel is counted, and never
 * written past that size: the run succeeds only if the decompressor does,
 * the image stayed as it was, and the count is the size the payload ends
 * with.
 */

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "confine.hpp"
#include "image_file.hpp"
#include "image_header.hpp"
#include "payload_format.hpp"

extern char **environ;

// As much as vantrel writes at a time.
static const size_t chunk_size = 1 << 20;

// The variables through which a caller gives the decompressors options of
// their own, as their manual pages name them. Such options are for the
// caller's own runs of those tools: here they could turn a good payload into
// a failure, or let data after the stream pass.
static const char *const option_variables[] = {
	"GZIP", "XZ_DEFAULTS", "XZ_OPT", "ZSTD_CLEVEL", "ZSTD_NBTHREADS", "LZOP", "BZIP", "BZIP2",
};

// The environment without the decompressors' option variables.
static char **decompressor_environment()
{
	size_t count = 0;
	while (environ[count])
		count++;
	char **const kept = static_cast<char **>(calloc(count + 1, sizeof *kept));
	if (!kept)
		err(1, "calloc");
	size_t at = 0;
	for (size_t i = 0; i < count; i++) {
		bool option = false;
		for (const char *name : option_variables) {
			const size_t length = strlen(name);
			option = option || (strncmp(environ[i], name, length) == 0 && environ[i][length] == '=');
		}
		if (!option)
			kept[at++] = environ[i];
	}
	return kept;
}

// The file that exec would run for `command`, looked up in PATH as execvp
// looks: the first executable regular file. Null, with errno set, when there
// is none: EACCES when one was found but cannot be run, else ENOENT.
static char *find_in_path(const char *command)
{
	const char *path = getenv("PATH");
	if (!path)
		path = "/bin:/usr/bin";
	static char found[PATH_MAX];
	int error = ENOENT;
	for (const char *dir = path;; dir++) {
		const char *const end = strchrnul(dir, ':');
		const int length = static_cast<int>(end - dir);
		// An empty element is the working directory.
		const int n = snprintf(found, sizeof found, "%.*s%s%s", length, dir, length ? "/" : "", command);
		struct stat st;
		if (n > 0 && static_cast<size_t>(n) < sizeof found && stat(found, &st) == 0) {
			if (S_ISREG(st.st_mode) && access(found, X_OK) == 0)
				return found;
			error = EACCES;
		}
		if (*end == '\0')
			break;
		dir = end;
	}
	errno = error;
	return nullptr;
}

// Forks a child, and returns as fork does. The child ends with this
// process, however that ends, rather than write on for no one; and it meets
// a reader that has gone by SIGPIPE, quietly, whatever the caller ignored
// or blocked.
static pid_t fork_child()
{
	const pid_t parent = getpid();
	const pid_t pid = fork();
	if (pid < 0)
		err(1, "fork");
	if (pid > 0)
		return pid;
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent)
		_exit(1);
	sigset_t pipe_signal;
	sigemptyset(&pipe_signal);
	sigaddset(&pipe_signal, SIGPIPE);
	signal(SIGPIPE, SIG_DFL);
	sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
	return 0;
}

// Feeds the stream into the pipe `fd` from the image file's own pages,
// spliced into it with no copy, as the decompressor would read the file;
// where the file system cannot splice, from the mapping as vantrel writes.
// The pipe holds the pages, not copies of them, until the decompressor
// reads them: the image is checked again once it has ended.
static void feed_stream(int fd, const mapped_image &image, payload_location stream)
{
	loff_t at = stream.compressed_payload_offset;
	const loff_t end = at + stream.compressed_payload_length;
	while (at < end) {
		const size_t most =
			end - at < static_cast<loff_t>(chunk_size) ? static_cast<size_t>(end - at) : chunk_size;
		const ssize_t n = splice(image.fd, &at, fd, nullptr, most, SPLICE_F_MOVE);
		if (n > 0 || (n < 0 && errno == EINTR))
			continue;
		if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
			stream.compressed_payload_length -=
				static_cast<uint32_t>(at - stream.compressed_payload_offset);
			stream.compressed_payload_offset = static_cast<uint32_t>(at);
			write_payload(fd, image, stream);
			return;
		}
		// The file ends early, or its storage cannot read it.
		check_image(image, static_cast<size_t>(end), n == 0 || errno == EIO);
		err(1, "splice");
	}
	check_image(image, static_cast<size_t>(end), false);
}

// Local file systems, whose files report every failed write in write
// itself, not at a close that would then be the decompressor's.
static const unsigned long local_file_systems[] = {
	0xef53,	    // ext2, ext3, ext4
	0x58465342, // xfs
	0x9123683e, // btrfs
	0x01021994, // tmpfs
	0xf2f52010, // f2fs
	0x2fc12fc1, // zfs
	0xca451a4e, // bcachefs
};

// Whether the decompressor may write standard output itself, and from which
// offset, which it then moves on: a regular file, open for writing, not to
// append, on a local file system. Its writes then go to the file with no
// copy through this process.
static bool hands_over(off_t &start)
{
	struct stat st;
	struct statfs fs;
	const int flags = fcntl(STDOUT_FILENO, F_GETFL);
	if (fstat(STDOUT_FILENO, &st) < 0 || !S_ISREG(st.st_mode) || (flags & O_ACCMODE) == O_RDONLY ||
	    (flags & (O_APPEND | O_DIRECT)) || fstatfs(STDOUT_FILENO, &fs) < 0)
		return false;
	bool local = false;
	for (const unsigned long type : local_file_systems)
		local = local || static_cast<unsigned long>(fs.f_type) == type;
	start = lseek(STDOUT_FILENO, 0, SEEK_CUR);
	return local && start >= 0;
}

// Makes `fd` the child's descriptor `target`, open across exec.
static void move_to(int fd, int target)
{
	if (fd == target ? fcntl(fd, F_SETFD, 0) < 0 : dup2(fd, target) < 0)
		_exit(127);
}

// Starts the decompressor `program` with `argv`, reading `from` and writing
// `to`, with standard error and nothing else; with `file_size` as its file
// size limit, unless it is null. Exec's failure comes back through a pipe
// that exec closes, and is reported here.
static pid_t start_decompressor(const char *program, const char *const argv[], int from, int to,
				const struct rlimit *file_size)
{
	char **const environment = decompressor_environment();
	int status[2];
	if (pipe2(status, O_CLOEXEC) < 0)
		err(1, "pipe");
	const pid_t pid = fork_child();
	if (pid == 0) {
		move_to(from, STDIN_FILENO);
		move_to(to, STDOUT_FILENO);
		if (status[1] != STDERR_FILENO + 1 && dup3(status[1], STDERR_FILENO + 1, O_CLOEXEC) < 0)
			_exit(127);
		close_range(STDERR_FILENO + 2, ~0u, 0);
		if (file_size && setrlimit(RLIMIT_FSIZE, file_size) < 0)
			_exit(127);
		signal(SIGXFSZ, SIG_DFL);
		confine_decompressor(program);
		execve(program, const_cast<char *const *>(argv), environment);
		// Nothing is left to tell if that write fails too.
		const int error = errno;
		if (write(STDERR_FILENO + 1, &error, sizeof error) < 0)
			_exit(127);
		_exit(127);
	}
	close(status[1]);
	free(environment);
	int error;
	ssize_t n;
	while ((n = read(status[0], &error, sizeof error)) < 0 && errno == EINTR)
		continue;
	close(status[0]);
	if (n == sizeof error) {
		waitpid(pid, nullptr, 0);
		errno = error;
		err(1, "%s", argv[0]);
	}
	return pid;
}

// Writes all `size` bytes of `data` to standard output, waiting for it
// whenever it is full, whether it is non-blocking or not, as vantrel writes.
static void write_out(const char *data, size_t size)
{
	static size_t most = chunk_size;
	static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	unsigned stalls = 0;
	while (size > 0) {
		const ssize_t n = write(STDOUT_FILENO, data, size < most ? size : most);
		// Short, by a signal or a full pipe: go on from there.
		if (n > 0) {
			data += n;
			size -= static_cast<size_t>(n);
			stalls = 0;
			continue;
		}
		if (n == 0)
			errx(1, "write: no bytes were written");
		if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
			wait_for_output(STDOUT_FILENO, stalls);
			continue;
		}
		// A datagram socket takes a write whole, as one message, or not at
		// all: smaller ones may fit, down to a page.
		if (errno == EMSGSIZE && most > page) {
			most = most / 2 > page ? most / 2 : page;
			continue;
		}
		err(1, "write");
	}
}

// Passes what comes from `from` to standard output, up to `limit` bytes,
// and returns how many bytes that was, or `limit` + 1 when there is more.
// splice moves it without a copy of the program's own where standard
// output takes it; where it does not (a file opened to append, a socket
// that takes a message whole, some devices), read and write take over.
static uint64_t pass_through(int from, uint64_t limit)
{
	static char buffer[128 << 10];
	uint64_t count = 0;
	bool spliced = true;
	unsigned stalls = 0;
	while (count < limit) {
		const size_t most = limit - count < chunk_size ? static_cast<size_t>(limit - count) : chunk_size;
		if (spliced) {
			const ssize_t n = splice(from, nullptr, STDOUT_FILENO, nullptr, most, SPLICE_F_MOVE);
			if (n == 0)
				return count;
			if (n > 0) {
				count += static_cast<uint64_t>(n);
				stalls = 0;
				// A decompressor that writes a little at a time, as xz
				// does 8 KiB, would wake this process for every write:
				// after a short move, a millisecond lets more gather.
				const struct timespec gather = {0, 1000000};
				if (n < static_cast<ssize_t>(chunk_size / 4))
					nanosleep(&gather, nullptr);
				continue;
			}
			// A non-blocking standard output makes splice non-blocking on
			// both sides: the decompressor may have written nothing yet,
			// which is no stall of the output's.
			if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
				const int error = errno;
				struct pollfd in = {from, POLLIN, 0};
				if (error != EINTR && poll(&in, 1, -1) < 0 && errno != EINTR)
					err(1, "poll");
				errno = error;
				wait_for_output(STDOUT_FILENO, stalls);
				continue;
			}
			spliced = false;
			continue;
		}
		const ssize_t n = read(from, buffer, most < sizeof buffer ? most : sizeof buffer);
		if (n == 0)
			return count;
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			err(1, "read");
		write_out(buffer, static_cast<size_t>(n));
		count += static_cast<uint64_t>(n);
	}
	// One byte more says that the kernel is larger than the limit; it is
	// never written.
	char byte;
	ssize_t n;
	while ((n = read(from, &byte, 1)) < 0 && errno == EINTR)
		continue;
	if (n < 0)
		err(1, "read");
	return count + static_cast<uint64_t>(n);
}

int main(int argc, char *argv[])
{
	if (argc != 2)
		errx(1, "usage: vantrel-unpack <bzImage>");

	const mapped_image image = map_image(argv[1]);

	const payload_location payload = locate_payload(image.view);
	const size_t length = payload.compressed_payload_length;
	if (length == 0)
		errx(1, "no payload");
	if (!payload_in_image(image.view, payload))
		errx(1, "payload runs past the end of the image");
	const unsigned char *const bytes = image.view.data + payload.compressed_payload_offset;
	const payload_format *const format = detect_format(bytes, length);
	if (!format) {
		// As many as the longest magic, in the form od -tx1 prints them.
		char hex[6 * 3] = "";
		for (size_t i = 0, at = 0; i < 6 && i < length; i++)
			at += static_cast<size_t>(snprintf(hex + at, sizeof hex - at, i ? " %02x" : "%02x", bytes[i]));
		errx(1, "unknown payload format: %s", hex);
	}
	const uint32_t expected = uncompressed_size(bytes, length);
	payload_location stream = payload;
	if (format->has_trailer)
		stream.compressed_payload_length -= 4;
	check_output(image);
	// Descriptor 1 is then not open, or the image's own, read-only: the
	// pipes below must not take it, nor the feeder close the image.
	if (image.fd == STDOUT_FILENO || fcntl(STDOUT_FILENO, F_GETFL) < 0) {
		errno = EBADF;
		err(1, "write");
	}
	const char *const command = format->argv[0];
	const char *const program = find_in_path(command);
	if (!program && errno == ENOENT)
		errx(1, "no %s in PATH to decompress the %s payload", command, format->name);
	if (!program)
		err(1, "%s", command);

	// The decompressor writes a file itself up to a file size limit at the
	// kernel's end, which ends it by SIGXFSZ at its first write past it;
	// the caller's own limit, where it is lower, is the caller's.
	off_t start = 0;
	const bool handed_over = hands_over(start);
	const auto file_end = static_cast<rlim_t>(start) + expected;
	struct rlimit size;
	const bool bounded = handed_over && getrlimit(RLIMIT_FSIZE, &size) == 0 && file_end < size.rlim_cur;
	size.rlim_cur = file_end;

	// A SIGCHLD that the caller ignored, which exec keeps, would have the
	// children reaped before they could be waited for.
	signal(SIGCHLD, SIG_DFL);
	int feed[2], out[2] = {-1, STDOUT_FILENO};
	if (pipe2(feed, O_CLOEXEC) < 0 || (!handed_over && pipe2(out, O_CLOEXEC) < 0))
		err(1, "pipe");
	widen_pipe(feed[1], stream.compressed_payload_length);
	if (!handed_over) {
		widen_pipe(out[1], expected);
		widen_pipe(STDOUT_FILENO, expected);
	}

	const pid_t decompressor =
		start_decompressor(program, format->argv, feed[0], out[1], bounded ? &size : nullptr);
	close(feed[0]);
	if (!handed_over)
		close(out[1]);

	// The feeder writes the stream, the image's checks included, and
	// reports their failures itself. It holds
	// the image and its end of the pipe, and standard error for its
	// reports: a reader of standard output never waits on it. The
	// decompressor's leaving before the end ends it, quietly, by SIGPIPE.
	const pid_t feeder = fork_child();
	if (feeder == 0) {
		// With standard input closed, the image took descriptor 0.
		if (image.fd != STDIN_FILENO)
			close(STDIN_FILENO);
		close(STDOUT_FILENO);
		if (!handed_over)
			close(out[0]);
		feed_stream(feed[1], image, stream);
		_exit(0);
	}
	close(feed[1]);

	// No valid payload decompresses past its trailer: what would follow is
	// not written, and the decompressor's status no longer matters.
	const char larger[] = "decompressed more than the %" PRIu32 " bytes that the payload's trailer says";
	uint64_t count = 0;
	if (!handed_over)
		count = pass_through(out[0], expected);
	if (count > expected) {
		kill(decompressor, SIGKILL);
		kill(feeder, SIGKILL);
		errx(1, larger, expected);
	}

	int decompressed, fed;
	if (waitpid(decompressor, &decompressed, 0) < 0 || waitpid(feeder, &fed, 0) < 0)
		err(1, "waitpid");
	if (handed_over) {
		const off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
		if (end < 0)
			err(1, "lseek");
		count = static_cast<uint64_t>(end - start);
		if (bounded && count == expected && WIFSIGNALED(decompressed) && WTERMSIG(decompressed) == SIGXFSZ)
			errx(1, larger, expected);
	}
	if (WIFEXITED(fed) && WEXITSTATUS(fed) != 0)
		exit(1);
	check_image(image, stream.compressed_payload_offset + stream.compressed_payload_length, false);
	if (WIFSIGNALED(fed) && WTERMSIG(fed) != SIGPIPE)
		errx(1, "feeding %s: killed by signal %d (%s)", command, WTERMSIG(fed), strsignal(WTERMSIG(fed)));
	if (WIFEXITED(decompressed) && WEXITSTATUS(decompressed) != 0)
		errx(1, "%s: exit status %d", command, WEXITSTATUS(decompressed));
	if (WIFSIGNALED(decompressed))
		errx(1, "%s: killed by signal %d (%s)", command, WTERMSIG(decompressed),
		     strsignal(WTERMSIG(decompressed)));
	// A decompressor that stops at the end of its stream leaves what
	// follows unread, however much it is, and its kernel is whole: the
	// size tells.
	if (WIFSIGNALED(fed) && count != expected)
		errx(1, "%s exited before reading the whole payload", command);
	if (count != expected)
		errx(1, "decompressed %" PRIu64 " bytes, but the payload's trailer says %" PRIu32, count, expected);

	// As vantrel: some file systems report a failed write only here.
	if (close(STDOUT_FILENO) < 0 && errno != EBADF)
		err(1, "close");
	return 0;
}
