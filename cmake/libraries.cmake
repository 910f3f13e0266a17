# SPDX-License-Identifier: MIT
#
# The compression libraries of cmake/decoder-libraries, which vantrel-unpack
# decodes with, as the target decoder_libraries: their static archives
# where vantrel is linked statically, the shared libraries where it is not.
# A cross build finds them in its own sysroot (cmake/cross.cmake).
add_library(decoder_libraries INTERFACE)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/decoder-libraries lines REGEX "^[a-z0-9]")
set(headers "")
foreach(line IN LISTS lines)
	string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
	list(GET fields 0 name)
	list(GET fields 1 header)
	list(GET fields 2 package)
	if(VANTREL_STATIC)
		set(file lib${name}.a)
	else()
		set(file ${name})
	endif()
	find_library(vantrel_lib_${name} NAMES ${file})
	find_path(vantrel_include_${name} ${header})
	if(NOT vantrel_lib_${name} OR NOT vantrel_include_${name})
		if(VANTREL_SYSROOT)
			set(where "${package}:${VANTREL_ARCH}, which scripts/sysroot unpacks into ${VANTREL_SYSROOT}")
		else()
			set(where "${package} on Debian: scripts/deps installs it")
		endif()
		message(FATAL_ERROR "vantrel-unpack decodes with lib${name}, and this toolchain lacks its ${header} "
			"or ${file} (${where})")
	endif()
	target_include_directories(decoder_libraries SYSTEM INTERFACE ${vantrel_include_${name}})
	target_link_libraries(decoder_libraries INTERFACE ${vantrel_lib_${name}})
	list(APPEND headers ${header})
endforeach()

# Linked as vantrel is, with each library's decoder, so that archives that
# do not link with this toolchain's C library (of another architecture, or
# needing a newer C library) stop the configuration, not the build.
include(CheckCXXSourceCompiles)
list(TRANSFORM headers PREPEND "#include <")
list(TRANSFORM headers APPEND ">")
list(JOIN headers "\n" includes)
get_target_property(CMAKE_REQUIRED_INCLUDES decoder_libraries INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(CMAKE_REQUIRED_LIBRARIES decoder_libraries INTERFACE_LINK_LIBRARIES)
if(VANTREL_STATIC AND vantrel_static_pie)
	set(CMAKE_REQUIRED_FLAGS -fPIE)
	set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
elseif(VANTREL_STATIC)
	set(CMAKE_REQUIRED_LINK_OPTIONS -static)
endif()
check_cxx_source_compiles("${includes}
int main(int argc, char **) {
	void *decoders[] = {reinterpret_cast<void *>(ZSTD_decompressStream), reinterpret_cast<void *>(lzma_code),
		reinterpret_cast<void *>(LZ4_decompress_safe_continue), reinterpret_cast<void *>(inflate),
		reinterpret_cast<void *>(BZ2_bzDecompress)};
	return argc > 9 ? static_cast<int>(reinterpret_cast<unsigned long>(decoders[argc % 5])) : 0;
}" vantrel_decoder_libraries_link)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT vantrel_decoder_libraries_link)
	get_target_property(found decoder_libraries INTERFACE_LINK_LIBRARIES)
	list(JOIN found ", " found)
	unset(vantrel_decoder_libraries_link CACHE)
	message(FATAL_ERROR "The compression libraries found, ${found}, do not link with ${CMAKE_CXX_COMPILER}: "
		"see the configure log in ${CMAKE_BINARY_DIR}/CMakeFiles")
endif()
