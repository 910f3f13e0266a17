# SPDX-License-Identifier: MIT
# Big-endian s390x, static, tests under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/static-qemu.cmake)
