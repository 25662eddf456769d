#!/usr/bin/env bash
# Runs a command with no descriptor open above standard error: mmdebstrap
# hands apt the first free descriptor for its hooks, which dash runs, and
# dash reads a one-digit descriptor only ("Bad fd number" from 10 on), so
# descriptors a caller left open (a lock, a test runner's) must not go with it.
# Usage: tests/system/without_inherited_fds.sh COMMAND [ARG...]
for fd in /proc/self/fd/*; do
    fd=${fd##*/}
    [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
done
exec "$@"
