// SPDX-License-Identifier: MIT
// The decompressor's confinement, set up in its own process just before it
// executes `program`.
#ifndef VANTREL_CONFINE_HPP
#define VANTREL_CONFINE_HPP

// Confines this process and whatever it executes, as far as the running
// kernel allows: no new privileges; no file opened for writing or made but
// /dev/null, none read outside the system directories and `program`'s own;
// no socket, no TCP, no io_uring; no signal, ptrace or terminal input to
// other processes. What the kernel refuses is left out, silently: the
// descriptors already open, standard output among them, stay as they are.
void confine_decompressor(const char *program);

#endif
