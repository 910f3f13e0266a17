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

# Adds each of the FLAGS, the compile or link options (`kind`) of one
# protection, where this toolchain accepts it, unless `builder_flags` match
# the pattern at its place in NAMED: a distribution's -fno-stack-protector,
# say, is its own choice.
function(vantrel_harden kind builder_flags)
	cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FLAGS;NAMED")
	foreach(flags named IN ZIP_LISTS arg_FLAGS arg_NAMED)
		string(MAKE_C_IDENTIFIER "vantrel_has${flags}" has_flags)
		if(builder_flags MATCHES "${named}")
			list(APPEND vantrel_hardening_chosen "the builder's choice for ${flags}")
			continue()
		endif()
		if(kind STREQUAL compile)
			check_cxx_compiler_flag("${flags}" ${has_flags})
		else()
			check_linker_flag(CXX "${flags}" ${has_flags})
		endif()
		if(${has_flags})
			list(APPEND vantrel_hardening_chosen "${flags}")
			separate_arguments(flags UNIX_COMMAND "${flags}")
			if(kind STREQUAL compile)
				target_compile_options(vantrel_hardening INTERFACE ${flags})
			else()
				target_link_options(vantrel_hardening INTERFACE ${flags})
			endif()
		endif()
	endforeach()
	set(vantrel_hardening_chosen "${vantrel_hardening_chosen}" PARENT_SCOPE)
endfunction()

# An unknown flag is only a warning to clang: -Werror makes it fail here.
set(CMAKE_REQUIRED_FLAGS -Werror)
vantrel_harden(compile "${CMAKE_CXX_FLAGS}"
	FLAGS -fstack-protector-strong -fstack-clash-protection -fcf-protection -mbranch-protection=standard
		"-Wformat -Werror=format-security"
	NAMED "-f(no-)?stack-protector" "-f(no-)?stack-clash-protection" "-fcf-protection" "-mbranch-protection"
		"format-security")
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

vantrel_harden(link "${CMAKE_EXE_LINKER_FLAGS}"
	FLAGS -Wl,-z,relro -Wl,-z,now
	NAMED "-z[, ]*(no)?relro" "-z[, ]*(now|lazy)")

set(CMAKE_REQUIRED_FLAGS -fPIE)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
check_cxx_source_compiles("int main() { return 0; }" vantrel_static_pie)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_QUIET)
