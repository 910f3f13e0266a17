# SPDX-License-Identifier: MIT
#
# vantrel_hardening: the compiler's and linker's protections that
# distributions build with, each only where this toolchain accepts it, and
# vantrel_static_pie, whether a static executable can also be a PIE (it
# needs the C library's rcrt1.o, which not every cross toolchain has).
# vantrel_hardening_chosen names the protections, for the line that says
# what the build will be.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

add_library(vantrel_hardening INTERFACE)
set(vantrel_hardening_chosen "")
# A flag that this toolchain lacks is a choice made here, not a failure:
# the summary line says what was chosen.
set(CMAKE_REQUIRED_QUIET ON)

# An unknown flag is only a warning to clang: -Werror makes it fail here.
set(CMAKE_REQUIRED_FLAGS -Werror)
foreach(flags IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection
		-mbranch-protection=standard "-Wformat -Werror=format-security")
	string(MAKE_C_IDENTIFIER "vantrel_has${flags}" has_flags)
	check_cxx_compiler_flag("${flags}" ${has_flags})
	if(${has_flags})
		list(APPEND vantrel_hardening_chosen "${flags}")
		separate_arguments(flags UNIX_COMMAND "${flags}")
		target_compile_options(vantrel_hardening INTERFACE ${flags})
	endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)

# The builder's flags may choose a level of their own (dpkg-buildflags puts
# one in CPPFLAGS). Fortification needs an optimised build.
if(CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
	list(APPEND vantrel_hardening_chosen "the builder's _FORTIFY_SOURCE")
else()
	target_compile_options(vantrel_hardening INTERFACE
		$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=3>)
	if(multi_config)
		list(APPEND vantrel_hardening_chosen "-D_FORTIFY_SOURCE=3 (not in Debug)")
	elseif(NOT CMAKE_BUILD_TYPE STREQUAL Debug)
		list(APPEND vantrel_hardening_chosen -D_FORTIFY_SOURCE=3)
	endif()
endif()

foreach(flag IN ITEMS -Wl,-z,relro -Wl,-z,now)
	string(MAKE_C_IDENTIFIER "vantrel_has${flag}" has_flag)
	check_linker_flag(CXX "${flag}" ${has_flag})
	if(${has_flag})
		list(APPEND vantrel_hardening_chosen ${flag})
		target_link_options(vantrel_hardening INTERFACE ${flag})
	endif()
endforeach()

set(CMAKE_REQUIRED_FLAGS -fPIE)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
check_cxx_source_compiles("int main() { return 0; }" vantrel_static_pie)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_QUIET)
