#!/bin/sh
# start|stop FOLDER: a Wine of the command-line cases' own, for a run with
# PADWEAVE_COMMAND_PREFIX=wine and no WINEPREFIX. Everything Wine writes (its
# prefix, its server's folder, menu entries) goes into FOLDER, which "stop"
# removes after ending the server; one server is kept up meanwhile, so that
# each case starts Wine in milliseconds. The test runner passes the same
# settings to every run of the program. Does nothing for any other run.
set -eu
case "${PADWEAVE_COMMAND_PREFIX:-}" in
  wine | wine\ * | */wine | */wine\ *) ;;
  *) exit 0 ;;
esac
[ -z "${WINEPREFIX:-}" ] || exit 0

folder=$2
export WINEPREFIX="$folder/prefix" WINEDEBUG=-all TMPDIR="$folder/tmp" LC_ALL=C.UTF-8
export XDG_CONFIG_HOME="$folder/config" XDG_DATA_HOME="$folder/data" XDG_CACHE_HOME="$folder/cache"
case $1 in
  start)
    rm -rf "$folder"
    mkdir -p "$WINEPREFIX" "$TMPDIR"
    wineserver -p >/dev/null 2>&1 </dev/null
    wineboot --init >/dev/null 2>&1 </dev/null
    ;;
  stop)
    [ -d "$folder" ] || exit 0
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    rm -rf "$folder"
    ;;
esac
