# SPDX-License-Identifier: MIT
#
# With VANTREL_STATIC, a toolchain that lacks the static C or C++ library
# stops the configuration, saying which and where to get it, rather than
# the last link of the build. The test program is linked as vantrel is, so
# this comes after cmake/hardening.cmake, which finds vantrel_static_pie.
if(NOT VANTREL_STATIC)
	return()
endif()
include(CheckCXXSourceCompiles)
# A failure is reported below, with what to do about it.
set(CMAKE_REQUIRED_QUIET ON)

# An exception, so that the C++ library's runtime is linked for certain.
set(program "#include <stdexcept>
int main(int argc, char **) { if (argc > 9) throw std::runtime_error(\"\"); return 0; }")
if(vantrel_static_pie)
	set(CMAKE_REQUIRED_FLAGS -fPIE)
	set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
else()
	set(CMAKE_REQUIRED_LINK_OPTIONS -static)
endif()
check_cxx_source_compiles("${program}" vantrel_static_links)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(vantrel_static_links)
	unset(CMAKE_REQUIRED_QUIET)
	return()
endif()

# Which library is missing: the C library linked statically alone, then the
# C++ library alone, with the C library shared.
set(CMAKE_REQUIRED_LINK_OPTIONS -static -nodefaultlibs)
set(CMAKE_REQUIRED_LIBRARIES -Wl,--start-group c gcc gcc_eh -Wl,--end-group)
check_cxx_source_compiles("int main() { return 0; }" vantrel_static_libc)
unset(CMAKE_REQUIRED_LIBRARIES)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-libstdc++)
check_cxx_source_compiles("${program}" vantrel_static_libstdcxx)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

# Debian names libstdc++'s package by the GCC version, which names the
# directory of libgcc.a, for clang too.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc.a
	OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(gcc_version "${libgcc}" DIRECTORY)
get_filename_component(gcc_version "${gcc_version}" NAME)
if(NOT gcc_version MATCHES "^[0-9]+$")
	set(gcc_version "VERSION")
endif()
# Debian's cross compilers take the libraries of the target's -cross packages.
if(CMAKE_CROSSCOMPILING AND VANTREL_ARCH)
	set(libc "libc6-dev-${VANTREL_ARCH}-cross on Debian")
	set(libstdcxx "libstdc++-${gcc_version}-dev-${VANTREL_ARCH}-cross on Debian")
else()
	set(libc "libc6-dev on Debian, glibc-static on Fedora, glibc-devel-static on openSUSE, glibc on Arch")
	set(libstdcxx "libstdc++-${gcc_version}-dev on Debian, libstdc++-static on Fedora, libstdc++-devel on openSUSE, gcc on Arch")
endif()
set(missing "")
if(NOT vantrel_static_libc)
	list(APPEND missing "the static C library, libc.a (${libc})")
endif()
if(NOT vantrel_static_libstdcxx)
	list(APPEND missing "the static C++ library, libstdc++.a (${libstdcxx})")
endif()
if(NOT missing)
	set(missing "a static link, though the static C and C++ libraries each link: see the configure log in ${CMAKE_BINARY_DIR}/CMakeFiles")
endif()
list(JOIN missing ", and " missing)
# Checked again on the next run, once installed.
foreach(result vantrel_static_links vantrel_static_libc vantrel_static_libstdcxx vantrel_static_pie)
	unset(${result} CACHE)
endforeach()
message(FATAL_ERROR "vantrel is linked statically, and this toolchain lacks ${missing}. "
	"-DVANTREL_STATIC=OFF links it dynamically instead, as distributions build it.")
