# SPDX-License-Identifier: MIT
# shellcheck shell=sh
#
# Sourced by the packaging scripts: fail says what went wrong, after the
# script's name, and exits with status 1.
fail() {
	echo "${0##*/}: $*" >&2
	exit 1
}
