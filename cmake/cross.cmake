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
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
