// Each compression library, linked as vantrel-unpack links it, compresses a
// buffer and decompresses it again.
#include <bzlib.h>
#include <cstdio>
#include <cstring>
#include <lz4.h>
#include <lzma.h>
#include <string>
#include <zlib.h>
#include <zstd.h>

// Runs the libraries in turn through the same two buffers; a failed round trip is counted and the
// rest still run.
int main() {
	std::string text;
	// 18000 bytes of fixed text and 6890 digits make 24890 bytes, well within either 65536-byte
	// buffer.
	for (int i = 0; i < 2000; i++)
		text += "vantrel " + std::to_string(i) + "\n";
	char packed[65536], out[65536];
	int failures = 0;
	auto check = [&](const char *name, unsigned long version, size_t got) {
		// The length is compared first, so memcmp runs only when the sizes agree; a caller's 0 for
		// an error thus fails.
		bool good = got == text.size() && std::memcmp(out, text.data(), text.size()) == 0;
		std::printf("%s %lu: %s\n", name, version, good ? "round trip" : "FAILED");
		failures += !good;
	};

	size_t n = ZSTD_compress(packed, sizeof packed, text.data(), text.size(), 3);
	// A decompression error needs no test here: zstd returns it as a size_t near the maximum,
	// which cannot equal the text's size.
	check("zstd", ZSTD_versionNumber(), ZSTD_isError(n) ? 0 : ZSTD_decompress(out, sizeof out, packed, n));

	// liblzma advances these offsets from 0, so after encoding `pos` is the packed length that
	// bounds the decoder's input.
	size_t pos = 0, in = 0, done = 0;
	lzma_ret encoded = lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t *>(text.data()),
		text.size(), reinterpret_cast<uint8_t *>(packed), &pos, sizeof packed);
	uint64_t limit = UINT64_MAX;
	lzma_ret decoded = lzma_stream_buffer_decode(&limit, 0, nullptr, reinterpret_cast<uint8_t *>(packed), &in, pos,
		reinterpret_cast<uint8_t *>(out), &done, sizeof out);
	check("lzma", lzma_version_number(), encoded == LZMA_OK && decoded == LZMA_OK ? done : 0);

	int m = LZ4_compress_default(text.data(), packed, static_cast<int>(text.size()), sizeof packed);
	int got = LZ4_decompress_safe(packed, out, m, sizeof out);
	check("lz4", static_cast<unsigned long>(LZ4_versionNumber()), got < 0 ? 0 : static_cast<size_t>(got));

	// Capacities going in, actual lengths coming out.
	uLongf zn = sizeof packed, zout = sizeof out;
	compress(reinterpret_cast<Bytef *>(packed), &zn, reinterpret_cast<const Bytef *>(text.data()), text.size());
	uncompress(reinterpret_cast<Bytef *>(out), &zout, reinterpret_cast<Bytef *>(packed), zn);
	check("zlib", zlibVersion()[0] == ZLIB_VERSION[0] ? ZLIB_VERNUM : 0, zout);

	unsigned bn = sizeof packed, bout = sizeof out;
	BZ2_bzBuffToBuffCompress(packed, &bn, const_cast<char *>(text.data()), static_cast<unsigned>(text.size()), 9, 0, 0);
	BZ2_bzBuffToBuffDecompress(out, &bout, packed, bn, 0, 0);
	// bzip2's version is a string, which `check` cannot print.
	std::printf("bzip2 %s\n", BZ2_bzlibVersion());
	check("bzip2", 0, bout);
	return failures != 0;
}
