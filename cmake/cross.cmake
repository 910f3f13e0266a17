# SPDX-License-Identifier: MIT
#
# Toolchain file for a cross build to VANTREL_ARCH, a Debian architecture of
# cmake/architectures: Debian's TRIPLET-g++, and where this machine cannot
# run the architecture's programs, its emulator to run the tests, which are
# linked statically so that it needs no sysroot.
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
set(CMAKE_FIND_ROOT_PATH /usr/${vantrel_triplet})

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
