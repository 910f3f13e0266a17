# SPDX-License-Identifier: MIT
#
# cmake --build build --target package writes, into the build tree,
# vantrel_<version>_<arch>.deb, vantrel-<version>-linux-<arch>.tar.gz and
# vantrel_<version>_<arch>.buildinfo, for the architecture the build
# targets, cross builds included, laid out by the install rules; the
# version is packaging/version's. The
# architecture is the compiler's, looked up in cmake/architectures; for one
# that is not there, the target only says that it packs those architectures.
# Their version and timestamps are decided when packing, not here, so that
# a new commit needs no new configuration.

set(VANTREL_MAINTAINER "vantrel maintainers <maintainers@vantrel.invalid>" CACHE STRING
	"Maintainer field of the Debian package")

# cmake --install --strip installs the programs as the package has them:
# without .comment either, which only names the compilers (the .buildinfo
# records them).
if(CMAKE_STRIP)
	foreach(program vantrel vantrel-unpack)
		install(CODE "
			set(program \"${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\")
			if(NOT IS_ABSOLUTE \"\${program}\")
				set(program \"\${CMAKE_INSTALL_PREFIX}/\${program}\")
			endif()
			if(CMAKE_INSTALL_DO_STRIP)
				execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment \"\$ENV{DESTDIR}\${program}\"
					COMMAND_ERROR_IS_FATAL ANY)
			endif()")
	endforeach()
endif()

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

add_custom_target(package
	COMMAND ${CMAKE_COMMAND} -E env
		VANTREL_MAINTAINER=${VANTREL_MAINTAINER} VANTREL_SUMMARY=${PROJECT_DESCRIPTION}
		"VANTREL_LIBRARIES=$<$<TARGET_EXISTS:decoder_libraries>:$<JOIN:$<TARGET_PROPERTY:decoder_libraries,INTERFACE_LINK_LIBRARIES>,:>>"
		VANTREL_SYSROOT=${VANTREL_SYSROOT}
		${PROJECT_SOURCE_DIR}/packaging/pack ${PROJECT_BINARY_DIR} $<CONFIG> ${CMAKE_STRIP}
		${CMAKE_CXX_COMPILER} ${CMAKE_COMMAND} ${vantrel_debian}
	DEPENDS vantrel vantrel-unpack man_pages
	COMMENT "Packing vantrel for ${vantrel_debian}"
	VERBATIM)
