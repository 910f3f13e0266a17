// SPDX-License-Identifier: MIT
// The decoding child, seen from the parent: a process that decodes the
// kernel into memory shared with the parent, confined to reading, writing
// and exiting, and hands it over a slot at a time.
#ifndef VANTREL_DECODER_CHILD_HPP
#define VANTREL_DECODER_CHILD_HPP

#include <cstddef>

#include <sys/types.h>

#include "payload_format.hpp"

struct decoder_child {
	pid_t pid;
	int channel;
	const unsigned char *ring;
	std::size_t slot_size;
	unsigned slots;
	unsigned long cpu_seconds; // the most CPU time it may take
};

// Forks the child that decodes `stream` into at most its trailer's size and
// one byte more, which says that there are more. It confines itself first,
// or ends with not_confined, unless `confine` is false. `argv` is the
// program's, which the child wipes with the environment. Ends the run with
// its report when the ring, the channel or the child cannot be made.
decoder_child start_decoder(const kernel_stream &stream, bool confine, char **argv);

#endif
