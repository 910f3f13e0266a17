# SPDX-License-Identifier: MIT
#
# vantrel_architecture(COLUMN VALUE) looks up the line of cmake/architectures
# whose COLUMN (debian or triplet) is VALUE and sets vantrel_debian,
# vantrel_triplet and vantrel_processor in the caller's scope; all are empty
# when no line matches. Which emulator a cross build needs depends on the
# machine: scripts/architectures says.
function(vantrel_architecture column value)
	file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/architectures lines REGEX "^[a-z0-9]")
	foreach(line IN LISTS lines)
		string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
		list(GET fields 0 debian)
		list(GET fields 1 triplet)
		list(GET fields 3 processor)
		if(${column} STREQUAL value)
			foreach(name debian triplet processor)
				set(vantrel_${name} ${${name}} PARENT_SCOPE)
			endforeach()
			return()
		endif()
	endforeach()
	foreach(name debian triplet processor)
		set(vantrel_${name} "" PARENT_SCOPE)
	endforeach()
endfunction()
