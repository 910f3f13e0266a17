// SPDX-License-Identifier: MIT
/*
 * vantrel: write the compressed payload of an x86 Linux kernel image
 * (bzImage) to standard output, unchanged.
 *
 * The payload is found through the setup header, reported in three lines
 * on standard error, and written straight from a read-only mapping of the
 * image. Nothing outside the image is ever read.
 */

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "image_file.hpp"
#include "image_header.hpp"
#include "output.hpp"

int main(int argc, char *argv[])
{
	if (argc != 2)
		errx(1, "usage: vantrel <bzImage>");

	const mapped_image image = map_image(argv[1]);

	const payload_location payload = locate_payload(image.view);

	fprintf(stderr, "setup sectors %d\n", payload.setup_sects);
	fprintf(stderr, "compressed_payload_offset %x (abs)\n", payload.compressed_payload_offset);
	fprintf(stderr, "compressed_payload_length %x\n", payload.compressed_payload_length);

	if (!payload_in_image(image.view, payload))
		errx(1, "payload runs past the end of the image");
	if (payload.compressed_payload_length != 0) {
		check_output(image);
		widen_pipe(STDOUT_FILENO, payload.compressed_payload_length);
	}
	write_payload(STDOUT_FILENO, image, payload);

	// Some file systems (NFS, FUSE, CIFS) report a failed write only here.
	// A descriptor that was never open has failed in write already, or was
	// given nothing to write.
	if (close(STDOUT_FILENO) < 0 && errno != EBADF)
		err(1, "close");
	return 0;
}
