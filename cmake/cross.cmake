# SPDX-License-Identifier: MIT
#
# Toolchain file for a cross build to VANTREL_ARCH, a Debian architecture of
# cmake/architectures: Debian's TRIPLET-g++, the architecture's compression
# libraries, and where this machine cannot run the architecture's programs,
# its emulator to run the tests, which are linked statically so that it
# needs no sysroot.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake -DVANTREL_ARCH=armhf ...
include(${CMAKE_CURRENT_LIST_DIR}/architecture.cmake)
vantrel_architecture(debian "${VANTREL_ARCH}")
if(NOT vantrel_debian)
	message(FATAL_ERROR "VANTREL_ARCH is \"${VANTREL_ARCH}\", not one of the Debian architectures in cmake/architectures")
endif()
# The compiler checks build projects of their own, which see only these.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTREL_ARCH)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${vantrel_processor})
set(CMAKE_CXX_COMPILER ${vantrel_triplet}-g++)
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/architectures emulator ${VANTREL_ARCH}
	OUTPUT_VARIABLE emulator OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(emulator)
	set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${emulator})
endif()
# The compression libraries are the architecture's Debian packages pinned in
# cmake/sysroot-packages, unpacked by scripts/sysroot into a sysroot of the
# build's own, headers and all: find_library and find_path look there and
# in the cross C library's directory, and never at the machine's own
# libraries, of its own architecture, or at their headers, of their own
# versions. The compiler checks run in builds of their own, which find
# nothing.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
	OUTPUT_VARIABLE CMAKE_LIBRARY_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(VANTREL_SYSROOT ${CMAKE_BINARY_DIR}/sysroot)
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
	execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/sysroot unpack ${VANTREL_ARCH} ${VANTREL_SYSROOT}
		RESULT_VARIABLE failed)
	if(failed)
		message(FATAL_ERROR "The compression libraries for ${VANTREL_ARCH} cannot be unpacked into ${VANTREL_SYSROOT}")
	endif()
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${vantrel_triplet} ${VANTREL_SYSROOT})

# Debian's amd64 cross C library has a libm.a that is a linker script naming
# the native library's files, under /usr/lib/x86_64-linux-gnu, which only an
# amd64 machine has: elsewhere no static C++ program links. A copy that names
# the files beside it comes first in the library path.
set(libm /usr/${vantrel_triplet}/lib/libm.a)
if(EXISTS ${libm})
	file(READ ${libm} script LIMIT 1024)
endif()
if(script MATCHES "^/\\* GNU ld script" AND script MATCHES "GROUP *\\(([^)]*)\\)")
	separate_arguments(named UNIX_COMMAND "${CMAKE_MATCH_1}")
	foreach(file IN LISTS named)
		get_filename_component(name ${file} NAME)
		if(NOT EXISTS ${file} AND EXISTS /usr/${vantrel_triplet}/lib/${name})
			string(REPLACE ${file} /usr/${vantrel_triplet}/lib/${name} script "${script}")
			set(libm_dir ${CMAKE_BINARY_DIR}/libm)
		endif()
	endforeach()
	if(libm_dir)
		file(WRITE ${libm_dir}/libm.a "${script}")
		set(CMAKE_EXE_LINKER_FLAGS_INIT -L${libm_dir})
	endif()
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
