# SPDX-License-Identifier: MIT
# shellcheck shell=sh
#
# Sourced by the scripts that print a fact of the source tree that their one
# argument names: checks it, sets `source` to it, and gives them `fail`.
name=${0##*/}
fail() {
	echo "$name: $*" >&2
	exit 1
}
[ $# = 1 ] || fail "usage: packaging/$name SOURCE-DIRECTORY"
# shellcheck disable=SC2034 # read by the script that sources this
source=$1
