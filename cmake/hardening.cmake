# SPDX-License-Identifier: MIT
#
# vantrel_hardening: the compiler's and linker's protections that
# distributions build with, each only where this toolchain accepts it and
# the builder's flags leave it to this build, and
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

# Each protection is added unless the builder's flags name it, on or off:
# a distribution's -fno-stack-protector, say, is its own choice.
set(compile_flags -fstack-protector-strong -fstack-clash-protection -fcf-protection
	-mbranch-protection=standard "-Wformat -Werror=format-security")
set(compile_named "-f(no-)?stack-protector" "-f(no-)?stack-clash-protection" "-fcf-protection"
	"-mbranch-protection" "format-security")
# An unknown flag is only a warning to clang: -Werror makes it fail here.
set(CMAKE_REQUIRED_FLAGS -Werror)
foreach(flags named IN ZIP_LISTS compile_flags compile_named)
	string(MAKE_C_IDENTIFIER "vantrel_has${flags}" has_flags)
	if(CMAKE_CXX_FLAGS MATCHES "${named}")
		list(APPEND vantrel_hardening_chosen "the builder's choice for ${flags}")
		continue()
	endif()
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

set(link_flags -Wl,-z,relro -Wl,-z,now)
set(link_named "-z[, ]*(no)?relro" "-z[, ]*(now|lazy)")
foreach(flag named IN ZIP_LISTS link_flags link_named)
	string(MAKE_C_IDENTIFIER "vantrel_has${flag}" has_flag)
	if(CMAKE_EXE_LINKER_FLAGS MATCHES "${named}")
		list(APPEND vantrel_hardening_chosen "the builder's choice for ${flag}")
		continue()
	endif()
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
