// SPDX-License-Identifier: MIT
#include "decode_status.hpp"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <zstd.h>
#include <zstd_errors.h>

#include "codecs.hpp"
#include "handover.hpp"

// zstd's error codes as the project's texts where zstd's would mislead.
static const char *zstd_report(int code)
{
	switch (code) {
	case ZSTD_error_srcSize_wrong:
		return "compressed data ends early";
	case ZSTD_error_corruption_detected:
	case ZSTD_error_dictionary_corrupted:
	case ZSTD_error_dictionary_wrong:
	case ZSTD_error_literals_headerWrong:
	case ZSTD_error_dictionaryCreation_failed:
		return "compressed data is corrupt";
	case ZSTD_error_prefix_unknown:
		return "not in the format its magic bytes say";
	}
	return ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code));
}

const char *decode_report(const payload_format &format, int status, std::uint32_t trailer_size, std::uint64_t report,
			  char (&buffer)[128])
{
	const char *const why = report ? strerror(report_errno(report)) : "no report";
	const auto setup_failed = [&](const char *step) {
		snprintf(buffer, sizeof buffer, "decoder setup: %s: %s", step, why);
		return buffer;
	};
	if (status >= zstd_errors && format.kind == codec::zstd)
		return zstd_report(status - zstd_errors);
	switch (status) {
	case channel_lost:
		return "the decoder's channel ended early";
	case no_death_signal:
		return setup_failed("prctl");
	case parent_gone:
		return "decoder setup: its parent has gone";
	case descriptors_kept:
		return setup_failed("close");
	case no_room:
		snprintf(buffer, sizeof buffer, "mmap of %" PRIu64 " bytes for the decoder: %s", report_size(report),
			 why);
		return buffer;
	case no_cpu_limit:
		return setup_failed("setrlimit");
	case signals_kept:
		return setup_failed("its signals");
	case not_wiped:
		return setup_failed("/proc/self");
	case not_confined:
		snprintf(buffer, sizeof buffer, "cannot confine the decoder: %s", why);
		return buffer;
	case corrupt:
		return "compressed data is corrupt";
	case truncated:
		return "compressed data ends early";
	case not_format:
		return "not in the format its magic bytes say";
	case unsupported:
		return "uses options that are not supported";
	case no_memory:
		snprintf(buffer, sizeof buffer, "needs more than the %zu MiB of memory it may use",
			 (codec_entry_for(format.kind).memory_limit(trailer_size) + mib - 1) / mib);
		return buffer;
	case trailing:
		return "data after the compressed stream";
	case bad_header:
		return "header checksum does not match";
	case bad_checksum:
		return "checksum does not match";
	case internal:
		return "the library failed";
	default:
		snprintf(buffer, sizeof buffer, "the decoder ended with status %d", status);
		return buffer;
	}
}
