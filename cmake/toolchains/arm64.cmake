# SPDX-License-Identifier: MIT
# 64-bit Arm, static, tests under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/static-qemu.cmake)
