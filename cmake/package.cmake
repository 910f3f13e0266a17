# SPDX-License-Identifier: MIT
#
# cmake --build build --target package writes, into the build tree,
# vantrel_<version>_<arch>.deb, vantrel-<version>-linux-<arch>.tar.gz and
# vantrel_<version>_<arch>.buildinfo, for the architecture the build
# targets, cross builds included. The architecture is the compiler's, looked
# up in cmake/architectures; for one that is not there, the target only
# says that it packs those architectures.

set(VANTREL_MAINTAINER "vantrel maintainers <maintainers@vantrel.invalid>" CACHE STRING
	"Maintainer field of the Debian package")

include(${CMAKE_CURRENT_LIST_DIR}/architecture.cmake)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
	OUTPUT_VARIABLE compiler_target OUTPUT_STRIP_TRAILING_WHITESPACE)
# clang names a vendor (x86_64-pc-linux-gnu) where Debian's triplets have none.
string(REGEX REPLACE "^([^-]+)-(pc|unknown)-" "\\1-" compiler_target "${compiler_target}")
vantrel_architecture(triplet "${compiler_target}")
if(NOT vantrel_debian)
	set(why "The package target packs the architectures in cmake/architectures only, not ${compiler_target}")
	message(STATUS "No package target: ${why}")
	add_custom_target(package
		COMMAND ${CMAKE_COMMAND} -E echo "${why}"
		COMMAND ${CMAKE_COMMAND} -E false
		VERBATIM)
	return()
endif()

# Timestamps in the packages: SOURCE_DATE_EPOCH, else the date that a source
# tarball carries, else the commit's.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
	set(source_date_epoch $ENV{SOURCE_DATE_EPOCH})
elseif(EXISTS ${PROJECT_SOURCE_DIR}/source-date-epoch)
	file(STRINGS ${PROJECT_SOURCE_DIR}/source-date-epoch source_date_epoch LIMIT_COUNT 1)
else()
	execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
		OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

add_custom_target(package
	COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${source_date_epoch}
		VANTREL_MAINTAINER=${VANTREL_MAINTAINER} VANTREL_SUMMARY=${PROJECT_DESCRIPTION}
		${PROJECT_SOURCE_DIR}/packaging/pack $<TARGET_FILE:vantrel> ${CMAKE_STRIP} ${CMAKE_CXX_COMPILER}
		${CMAKE_COMMAND} ${PROJECT_VERSION} ${vantrel_debian} ${PROJECT_BINARY_DIR}
	DEPENDS vantrel
	COMMENT "Packing vantrel ${PROJECT_VERSION} for ${vantrel_debian}"
	VERBATIM)
