# SPDX-License-Identifier: MIT
#
# Writes the manual pages into the build tree with packaging/version's
# version in their footers, the one the package and the tarball are named
# for; the build runs it each time, since a commit changes the version
# without changing a file the build knows of. A tree that neither is a git
# checkout nor has a version file names project()'s version.
#
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DPROJECT_VERSION=... -DPAGES=a;b -P man_pages.cmake
execute_process(COMMAND sh ${SOURCE_DIR}/packaging/version ${SOURCE_DIR}
	OUTPUT_VARIABLE version ERROR_VARIABLE why RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR version STREQUAL "")
	string(STRIP "${why}" why)
	message(STATUS "The manual pages name vantrel ${PROJECT_VERSION}, from CMakeLists.txt: ${why}")
	set(version ${PROJECT_VERSION})
endif()
foreach(program IN LISTS PAGES)
	string(TOUPPER ${program} title)
	file(READ ${SOURCE_DIR}/man/${program}.1 source)
	string(REGEX REPLACE "\n(\\.TH ${title} 1 [^ ]+) vantrel " "\n\\1 \"vantrel ${version}\" " page "${source}")
	if(page STREQUAL source)
		message(FATAL_ERROR "man/${program}.1 has no line \".TH ${title} 1 DATE vantrel ...\" to name the version in")
	endif()
	# Rewritten only when it changes, so that an install finds it up to date.
	set(old "")
	if(EXISTS ${BINARY_DIR}/${program}.1)
		file(READ ${BINARY_DIR}/${program}.1 old)
	endif()
	if(NOT old STREQUAL page)
		file(WRITE ${BINARY_DIR}/${program}.1 "${page}")
	endif()
endforeach()
