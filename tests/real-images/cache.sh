# SPDX-License-Identifier: MIT
# shellcheck shell=sh
#
# Sourced by fetch, check and scripts/check: sets `cache` to the directory
# that holds the real kernel images, $VANTREL_IMAGE_CACHE, else
# $XDG_CACHE_HOME/vantrel/images, else $HOME/.cache/vantrel/images; empty,
# with `no_cache` saying what to set, when none of them is set.
cache=${VANTREL_IMAGE_CACHE:-}
if [ -z "$cache" ] && [ -n "${XDG_CACHE_HOME:-}" ]; then
	cache=$XDG_CACHE_HOME/vantrel/images
elif [ -z "$cache" ] && [ -n "${HOME:-}" ]; then
	cache=$HOME/.cache/vantrel/images
fi
# shellcheck disable=SC2034 # used by the scripts that source this
no_cache="HOME is not set: set VANTREL_IMAGE_CACHE to the directory for real kernel images"
