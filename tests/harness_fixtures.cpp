// SPDX-License-Identifier: MIT
// The fixture directory and the files that the tests make in it.
#include "harness.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives each test a fresh temporary directory, whose path is kept in fixture_dir for the whole
// process. The directory is filled with a good image, broken ones and a text file, and then make()
// adds what the test itself needs. The path must be set before in_fixtures is called, since names
// are joined to it as it stands then. The directory is removed after the test.
std::string fixture_dir;

std::string in_fixtures(std::string_view name)
{
	return fixture_dir + "/" + std::string(name);
}

void write_file(const std::string &path, std::string_view bytes, mode_t mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
	ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
	for (std::size_t done = 0; done < bytes.size();) {
		ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
		ASSERT_GT(n, 0) << path << ": " << std::strerror(errno);
		done += static_cast<std::size_t>(n);
	}
	// The umask cuts the mode given to open, which ignores it for a file that exists already, so
	// the exact mode is set here.
	ASSERT_EQ(fchmod(fd, mode), 0);
	ASSERT_EQ(close(fd), 0);
}

void write_sparse_file(const std::string &path, off_t size, std::string_view head, std::string_view tail)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
	// The length is set first, so that what lies between head and tail stays a hole that reads as
	// zeros.
	EXPECT_EQ(ftruncate(fd, size), 0) << path << ": " << std::strerror(errno);
	EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
	EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
		  static_cast<ssize_t>(tail.size()));
	close(fd);
}

void put_le32(std::string &image, std::size_t at, std::uint32_t value)
{
	// Low byte first, whatever the host's order: 0x12345678 is stored as 78 56 34 12. All four
	// bytes must lie within the image, as nothing checks them.
	for (int i = 0; i < 4; i++)
		image[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

std::string make_image(std::uint8_t setup_sects, std::uint32_t payload_offset, std::uint32_t payload_length,
		       std::size_t size, std::string_view payload, std::size_t payload_at)
{
	std::string image(size, '\x5a');
	image[0x1f1] = static_cast<char>(setup_sects);
	put_le32(image, 0x248, payload_offset);
	put_le32(image, 0x24c, payload_length);
	image.replace(payload_at, payload.size(), payload);
	return image;
}

std::string pattern(std::size_t size)
{
	std::string bytes(size, '\0');
	// i * 7 alone would repeat every 256 bytes; i / 251 shifts it, so that byte 0 is 0 but byte
	// 256 is 1.
	for (std::size_t i = 0; i < size; i++)
		bytes[i] = static_cast<char>(i * 7 + i / 251);
	return bytes;
}

std::string read_file(const std::string &path)
{
	std::string bytes;
	int fd = open(path.c_str(), O_RDONLY);
	char buf[65536];
	ssize_t n;
	// A file that cannot be opened gives an empty string, just as an empty file does.
	while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
		bytes.append(buf, static_cast<std::size_t>(n));
	close(fd);
	return bytes;
}

std::string found(int setup_sects, std::string_view offset, std::string_view length)
{
	return "setup sectors " + std::to_string(setup_sects) + "\ncompressed_payload_offset " + std::string(offset) +
	       " (abs)\ncompressed_payload_length " + std::string(length) + "\n";
}

void fixtures::SetUp()
{
	std::string dir = testing::TempDir() + "vantrel-test-XXXXXX";
	ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
	// mkdtemp makes the directory with mode 0700, which would shut out a child that has become
	// nobody.
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	fixture_dir = dir;

	// Standard input of every run, which no program reads.
	write_file(in_fixtures("good"), good_image);
	write_file(in_fixtures("empty"), "");
	write_file(in_fixtures("one_byte"), "\x7f");
	write_file(in_fixtures("length_0"), make_image(2, 0x10, 0, 0x1000));
	// The payload starts at (1 + 1) * 512 + 0x100 = 0x500, so 25 bytes end at 0x519, one past the
	// size of 0x518.
	write_file(in_fixtures("one_past_end"), make_image(1, 0x100, 25, 0x518, small_payload, 0x500));
	std::string text;
	while (text.size() < 0x2000)
		text += "This is a text file, not a kernel image.\n";
	write_file(in_fixtures("not_a_kernel"), text);
	make();
}

void fixtures::TearDown()
{
	std::string command = "rm -rf '" + fixture_dir + "'";
	EXPECT_EQ(std::system(command.c_str()), 0);
}
