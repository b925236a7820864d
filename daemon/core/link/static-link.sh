#!/bin/sh
# Link launcher of veskregistryd: runs the link command with every shared library named
# by path replaced by the static archive beside it, so that the static link finds the
# same libraries the modules name. A shared library without an archive stops the link.
set -eu
cmd=$1
shift
for arg in "$@"; do
  case $arg in
    /*.so | /*.so.[0-9]*)
      archive=$(printf '%s\n' "$arg" | sed 's/\.so\(\.[0-9.]*\)\{0,1\}$/.a/')
      if [ ! -f "$archive" ]; then
        echo "static-link.sh: no static archive for $arg" >&2
        exit 1
      fi
      arg=$archive
      ;;
  esac
  set -- "$@" "$arg"
  shift
done
exec "$cmd" "$@"
