// SPDX-License-Identifier: MIT
// A stand-in for vantrel-unpack's decoding child, linked into a build of
// vantrel-unpack in the real one's place (by the linker's --wrap): it breaks
// its word with the parent as VANTREL_STAND_IN says, as a decoder taken over
// by a crafted stream might, and the parent's judging is the real one.

#include "decode_status.hpp"
#include "decoder_child.hpp"
#include "handover.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <err.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

decoder_child stand_in(const kernel_stream &stream, bool confine,
		       char **argv) __asm__("__wrap__Z13start_decoderRK13kernel_streambPPc");

namespace {

constexpr std::size_t slot_size = 1 << 20;

void say(int fd, std::uint64_t word, std::size_t bytes = sizeof(std::uint64_t))
{
	if (write(fd, &word, bytes) != static_cast<ssize_t>(bytes))
		_exit(120);
}

void wait_for_answer(int fd)
{
	char answer;
	if (read(fd, &answer, 1) != 1)
		_exit(121);
}

[[noreturn]] void run(const char *fault, int fd, unsigned char *ring, std::uint32_t trailer_size)
{
	memset(ring, 'k', slot_size);
	const std::uint64_t count = trailer_size < slot_size ? trailer_size : slot_size;
	if (strcmp(fault, "half_count") == 0) {
		say(fd, count);
		wait_for_answer(fd);
		say(fd, 0, 4);
		_exit(0);
	}
	if (strcmp(fault, "count_past_its_slot") == 0) {
		say(fd, slot_size + 1);
		wait_for_answer(fd);
		_exit(0);
	}
	if (strcmp(fault, "report_after_a_count") == 0) {
		say(fd, count);
		wait_for_answer(fd);
		say(fd, setup_report);
		_exit(no_room);
	}
	if (strcmp(fault, "status_98") == 0)
		_exit(98);
	if (strcmp(fault, "spins") == 0) {
		const struct rlimit cpu = {1, 2};
		setrlimit(RLIMIT_CPU, &cpu);
		for (;;)
			asm volatile("" ::: "memory");
	}
	_exit(122);
}

} // namespace

decoder_child stand_in(const kernel_stream &stream, bool, char **)
{
	const char *const fault = getenv("VANTREL_STAND_IN");
	void *const ring = mmap(nullptr, 2 * slot_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	int ends[2];
	if (!fault || ring == MAP_FAILED || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
		errx(1, "stand-in: no VANTREL_STAND_IN, ring or channel");
	const pid_t pid = fork();
	if (pid < 0)
		err(1, "fork");
	if (pid == 0) {
		close(ends[0]);
		run(fault, ends[1], static_cast<unsigned char *>(ring), stream.trailer_size);
	}
	close(ends[1]);
	return {pid, ends[0], static_cast<unsigned char *>(ring), slot_size, 2, 1};
}
