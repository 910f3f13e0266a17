// SPDX-License-Identifier: MIT
/*
 * The hand-over of the kernel from the decoding child to the parent. The
 * child decodes into a ring of slots shared with the parent, and hands each
 * slot over in turn on a socket, as the 64-bit count, in this machine's
 * order, of the bytes it holds; the parent answers with a byte once it has
 * written them out. A child whose setup fails says why instead, as its
 * first word, and ends.
 */
#ifndef VANTREL_HANDOVER_HPP
#define VANTREL_HANDOVER_HPP

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

// A setup report: this bit, the step's errno from bit 40 up, and below it
// the size of the memory it asked for. A count never has the bit.
constexpr std::uint64_t setup_report = std::uint64_t{1} << 63;
constexpr int report_errno(std::uint64_t report)
{
	return static_cast<int>(report >> 40 & 0x7fffff);
}
constexpr std::uint64_t report_size(std::uint64_t report)
{
	return report & ((std::uint64_t{1} << 40) - 1);
}

// The child's end. A slot goes over full, or at the end of the stream: the
// hand-overs follow the kernel's size, however small the blocks, members or
// streams that fill them. The child counts what it has decoded, and stops
// one byte past the trailer's size, which says that the kernel is larger.
struct sink {
	int fd;
	unsigned char *ring;
	std::size_t slot_size;
	unsigned slots;
	unsigned next;		    // the slot being filled
	unsigned handed_over;	    // and not yet answered
	std::size_t filled;	    // of the slot being filled
	std::uint64_t total;	    // handed over or filled
	std::uint32_t trailer_size; // what the payload's trailer says
};

// Ends the child by the exit call, which strict mode allows: glibc's _exit
// is exit_group. The compiler is not told that it never returns: before a
// call to a function it knows for that, AddressSanitizer makes a sigaltstack
// call of its own, which strict mode kills too.
void quit(int status);

// Ends a setup step that failed with `status`, after its report: errno, and
// `size`, that of the memory it asked for.
void fail_step(int fd, int status, std::uint64_t size);

// Where the next bytes go in the slot being filled, once the parent has
// written out what that slot held before.
unsigned char *next_slot(sink &out);

// The room left in the slot being filled: less where the kernel would pass
// the trailer's size and one byte.
std::size_t room_in(const sink &out);

// Counts `size` bytes more in the slot being filled, which goes over once
// full; false once the kernel is larger than its trailer says, what it
// decoded then handed over.
bool fill(sink &out, std::size_t size);

// Hands the slot being filled over, if anything is in it.
void hand_over(sink &out);

// The parent's end: the child, and the seconds in a row in which it has
// made no progress.
struct progress {
	pid_t pid;
	const char *name; // the format's, for the reports
	long cpu;
	unsigned idle;
};

// Counts a second in which the child handed nothing over, and ends the run
// once it has taken no CPU time either for too long.
void idle_second(progress &watch);

// Reads the child's next word: false once the channel has ended, or, with
// `said_only`, once what the child has said is read. A word cut short is
// the child's fault, and ends the run.
bool next_count(int channel, std::uint64_t &count, progress &watch, bool said_only);

// Answers that a slot is written out: false where the child has gone, and
// has said all it will.
bool answer(int channel);

#endif
