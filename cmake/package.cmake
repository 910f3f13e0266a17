# SPDX-License-Identifier: MIT
#
# cmake --build build --target package writes, into the build tree,
# vantrel_<version>_<arch>.deb and vantrel-<version>-linux-<arch>.tar.gz,
# for the architecture the build targets, cross builds included.

set(VANTREL_MAINTAINER "vantrel maintainers <maintainers@vantrel.invalid>" CACHE STRING
	"Maintainer field of the Debian package")

# Debian's names for the architectures.
set(deb_architectures x86_64 amd64 AMD64 amd64 i386 i386 i686 i386 s390x s390x aarch64 arm64)
list(FIND deb_architectures "${CMAKE_SYSTEM_PROCESSOR}" at)
if(at LESS 0)
	return()
endif()
math(EXPR at "${at} + 1")
list(GET deb_architectures ${at} deb_architecture)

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

# A static link puts the C library inside the program, and Debian names its
# source in Built-Using. Cross builds link the cross toolchain's copy.
set(built_using "")
if(VANTREL_STATIC)
	if(CMAKE_CROSSCOMPILING)
		execute_process(COMMAND dpkg-query -W -f=\${Built-Using} libc6-dev-${deb_architecture}-cross
			OUTPUT_VARIABLE libc ERROR_QUIET)
		string(REGEX MATCH "glibc \\(= [^)]*\\)" built_using "${libc}")
	else()
		execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" libc6-dev
			OUTPUT_VARIABLE built_using ERROR_QUIET)
	endif()
endif()

add_custom_target(package
	COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${source_date_epoch}
		VANTREL_MAINTAINER=${VANTREL_MAINTAINER} VANTREL_BUILT_USING=${built_using}
		VANTREL_SUMMARY=${PROJECT_DESCRIPTION}
		${PROJECT_SOURCE_DIR}/packaging/pack $<TARGET_FILE:vantrel> ${CMAKE_STRIP}
		${PROJECT_VERSION} ${deb_architecture} ${PROJECT_BINARY_DIR}
	DEPENDS vantrel
	COMMENT "Packing vantrel ${PROJECT_VERSION} for ${deb_architecture}"
	VERBATIM)
