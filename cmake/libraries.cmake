# SPDX-License-Identifier: MIT
#
# The compression libraries that vantrel-unpack decodes with, as the target
# decoder_libraries: their static archives where vantrel is linked
# statically, the shared libraries where it is not.
add_library(decoder_libraries INTERFACE)
# name  header  Debian's -dev package
set(decoder_libraries
	zstd zstd.h libzstd-dev
	lzma lzma.h liblzma-dev
	lz4 lz4.h liblz4-dev
	z zlib.h zlib1g-dev
	bz2 bzlib.h libbz2-dev)
while(decoder_libraries)
	list(POP_FRONT decoder_libraries name header package)
	if(VANTREL_STATIC)
		set(file lib${name}.a)
	else()
		set(file ${name})
	endif()
	find_library(vantrel_lib_${name} NAMES ${file})
	find_path(vantrel_include_${name} ${header})
	if(NOT vantrel_lib_${name} OR NOT vantrel_include_${name})
		message(FATAL_ERROR "vantrel-unpack decodes with lib${name}, and this toolchain lacks its ${header} "
			"or ${file} (${package} on Debian): scripts/deps installs it")
	endif()
	target_include_directories(decoder_libraries SYSTEM INTERFACE ${vantrel_include_${name}})
	target_link_libraries(decoder_libraries INTERFACE ${vantrel_lib_${name}})
endwhile()
