#!/bin/sh
# Prints the RPM changelog (%changelog) kept by MAINTAINER, made from the
# project's CHANGELOG.md, newest first as it is: each "## VERSION - YYYY-MM-DD"
# section becomes an entry headed "* Day Mon DD YYYY MAINTAINER - VERSION-1",
# each "- " item a "- " line, and its continuation lines follow it.
#
#   packaging/rpm-changelog.sh CHANGELOG.md MAINTAINER
set -eu
awk -v maintainer="$2" '
  /^## / {
    if (version != "") {
      printf "\n"
    }
    version = $2
    command = "date -u -d " $4 " \"+%a %b %d %Y\""
    if ((command | getline day) <= 0) {
      print "cannot read the date of version " version > "/dev/stderr"
      exit 1
    }
    close(command)
    printf "* %s %s - %s-1\n", day, maintainer, version
    next
  }
  version == "" { next }
  /^- / { printf "- %s\n", substr($0, 3); next }
  /^  [^ ]/ { printf "  %s\n", substr($0, 3); next }
' "$1"
