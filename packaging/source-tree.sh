# SPDX-License-Identifier: MIT
# shellcheck shell=sh
#
# Sourced by the scripts that print a fact of the source tree that their one
# argument names: checks it and sets `source` to it.
# shellcheck source=packaging/fail.sh
. "$(dirname "$0")/fail.sh"
[ $# = 1 ] || fail "usage: packaging/${0##*/} SOURCE-DIRECTORY"
# shellcheck disable=SC2034 # read by the script that sources this
source=$1
