#!/bin/sh
# Prints the Debian changelog of PACKAGE, kept by MAINTAINER, made from the
# project's CHANGELOG.md: each "## VERSION - YYYY-MM-DD" section becomes an
# entry, each "- " item a "  * " line, and its continuation lines follow it.
#
#   packaging/debian-changelog.sh CHANGELOG.md PACKAGE MAINTAINER
set -eu
awk -v package="$2" -v maintainer="$3" '
  function endEntry() {
    if (version != "") {
      command = "date -u -R -d " day
      if ((command | getline stamp) <= 0) {
        print "cannot read the date of version " version > "/dev/stderr"
        exit 1
      }
      close(command)
      printf "\n -- %s  %s\n", maintainer, stamp
    }
  }
  /^## / {
    endEntry()
    if (version != "") {
      printf "\n"
    }
    version = $2
    day = $4
    printf "%s (%s) unstable; urgency=medium\n\n", package, version
    next
  }
  version == "" { next }
  /^- / { printf "  * %s\n", substr($0, 3); next }
  /^  [^ ]/ { printf "    %s\n", substr($0, 3); next }
  END { endEntry() }
' "$1"
