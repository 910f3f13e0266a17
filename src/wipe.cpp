// SPDX-License-Identifier: MIT
#include "wipe.hpp"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "proc_file.hpp"

extern char **environ;

// The writable private mappings of this process, from /proc/self/maps, but
// those larger than 64 MiB, which are reservations (a sanitizer's shadow)
// that no C library copies a string into; false where it cannot be read.
struct region {
	unsigned char *start, *end;
};
static region regions[512];
static size_t region_count;

static bool find_regions()
{
	static char maps[1 << 16];
	const long size = read_proc("/proc/self/maps", maps, sizeof maps);
	if (size < 0)
		return false;
	for (char *line = maps; *line && region_count < sizeof regions / sizeof regions[0];) {
		char *end;
		const uintptr_t start = strtoul(line, &end, 16);
		const uintptr_t stop = strtoul(end + 1, &end, 16);
		if (strncmp(end, " rw-p", 5) == 0 && stop - start <= uintptr_t{64} << 20)
			regions[region_count++] = {reinterpret_cast<unsigned char *>(start),
						   reinterpret_cast<unsigned char *>(stop)};
		char *const next = strchr(line, '\n');
		if (!next)
			break;
		line = next + 1;
	}
	explicit_bzero(maps, static_cast<size_t>(size));
	return true;
}

// Strings whose copies are being wiped, copied out of the way of the wipe,
// as many at a time as these hold.
static char needles[1 << 16];
static struct {
	size_t at, size;
} needle_list[1024];
static size_t needles_used, needle_count;

// Takes the `size` bytes at `text` among the strings to wipe: false when
// there is no room left for them.
static bool add_needle(const char *text, size_t size)
{
	// Fewer bytes may match any other bytes.
	if (size < 6)
		return true;
	if (size > sizeof needles - needles_used || needle_count == sizeof needle_list / sizeof needle_list[0])
		return false;
	memcpy(needles + needles_used, text, size);
	needle_list[needle_count++] = {needles_used, size};
	needles_used += size;
	return true;
}

// Zeroes every copy of the strings taken in the regions, in one pass, but
// those in `needles`. Read byte by byte, not by memmem, which a sanitizer
// would check against its poisoned bytes.
__attribute__((no_sanitize("address"))) static void zero_copies()
{
	bool first[256] = {};
	for (size_t n = 0; n < needle_count; n++)
		first[static_cast<unsigned char>(needles[needle_list[n].at])] = true;
	const auto *const own = reinterpret_cast<unsigned char *>(needles);
	for (size_t i = 0; i < region_count; i++)
		for (unsigned char *at = regions[i].start; at < regions[i].end; at++) {
			// Most of this memory is zeros, which begin no needle: they
			// are passed over a word at a time.
			if ((reinterpret_cast<uintptr_t>(at) & 7) == 0 && regions[i].end - at >= 8) {
				uint64_t word;
				__builtin_memcpy(&word, at, sizeof word);
				if (word == 0) {
					at += 7;
					continue;
				}
			}
			if (!first[*at] || (at >= own && at < own + sizeof needles))
				continue;
			for (size_t n = 0; n < needle_count; n++) {
				const auto *const text = reinterpret_cast<unsigned char *>(needles + needle_list[n].at);
				const size_t size = needle_list[n].size;
				if (static_cast<size_t>(regions[i].end - at) < size || *at != *text)
					continue;
				size_t same = 1;
				while (same < size && at[same] == text[same])
					same++;
				if (same == size)
					for (size_t k = 0; k < size; k++)
						at[k] = 0;
			}
		}
	explicit_bzero(needles, needles_used);
	needles_used = needle_count = 0;
}

// Takes a variable, its value, and each part of a value that is a list of
// paths: false, taking none, when there is no room left for them all.
static bool add_variable(const char *text)
{
	const size_t used = needles_used, count = needle_count;
	bool room = add_needle(text, strlen(text));
	if (const char *const value = strchr(text, '=')) {
		room = room && add_needle(value + 1, strlen(value + 1));
		for (const char *part = value + 1; room && *part;) {
			const size_t length = strcspn(part, ":;");
			room = add_needle(part, length);
			part += length + (part[length] != '\0');
		}
	}
	if (!room) {
		needles_used = used;
		needle_count = count;
	}
	return room;
}

// Takes the program's own path, as exec was given it (`name`) and as
// /proc/self/exe resolves it, and the directory of that: the C library
// keeps copies of them. False, with errno, where /proc/self/exe cannot be
// read.
static bool add_program(const char *name, size_t name_length)
{
	add_needle(name, name_length);
	static char self[4096];
	const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
	if (length < 0)
		return false;
	if (static_cast<size_t>(length) == sizeof self) {
		errno = ENAMETOOLONG;
		return false;
	}
	const auto size = static_cast<size_t>(length);
	const char *const slash = static_cast<const char *>(memrchr(self, '/', size));
	add_needle(self, size);
	add_needle(self, slash ? static_cast<size_t>(slash - self) : 0);
	explicit_bzero(self, size);
	return true;
}

// The end of the environment's strings as the kernel laid them out, the
// 51st field of /proc/self/stat, env_end; false where it cannot be read.
// An emulator may give 0.
static bool find_area_end(char *&end)
{
	static char stat[4096];
	if (read_proc("/proc/self/stat", stat, sizeof stat) < 0)
		return false;
	const char *const field = stat_field(stat, 51);
	end = field ? reinterpret_cast<char *>(strtoul(field, nullptr, 10)) : nullptr;
	return true;
}

bool wipe_caller(char **argv)
{
	char **envp = argv;
	while (*envp)
		envp++;
	envp++;
	char *const name = reinterpret_cast<char *>(getauxval(AT_EXECFN));
	const size_t name_length = name ? strlen(name) : 0;
	const bool regions_found = find_regions();
	int error = errno;
	bool self_found = false;
	if (regions_found) {
		// The program's own path first: a variable's value or part (PWD,
		// a PATH directory) that begins it would leave the rest if it
		// went first.
		self_found = add_program(name ? name : "", name_length);
		if (!self_found)
			error = errno;
		zero_copies();
		for (char **variable = envp; *variable;) {
			// As many variables at a time as there is room for; one
			// larger than all the room, its parts one by one.
			if (add_variable(*variable)) {
				variable++;
				if (*variable)
					continue;
			} else if (needle_count == 0) {
				for (const char *part = *variable; *part;) {
					const size_t length = strcspn(part, ":;=");
					add_needle(part, length < sizeof needles ? length : sizeof needles);
					zero_copies();
					part += length + (part[length] != '\0');
				}
				variable++;
			}
			zero_copies();
		}
	}
	// The whole area, as the kernel laid it out: the C library may have
	// cut a string there short.
	char *end = nullptr;
	const bool end_found = find_area_end(end);
	if (!end_found)
		error = errno;
	if (end > argv[0])
		explicit_bzero(argv[0], static_cast<size_t>(end - argv[0]));
	for (char **arg = argv; *arg; arg++)
		explicit_bzero(*arg, strlen(*arg));
	for (char **variable = envp; *variable; variable++)
		explicit_bzero(*variable, strlen(*variable));
	for (char **variable = environ; *variable; variable++)
		explicit_bzero(*variable, strlen(*variable));
	if (name)
		explicit_bzero(name, name_length);
	errno = error;
	return regions_found && self_found && end_found;
}
