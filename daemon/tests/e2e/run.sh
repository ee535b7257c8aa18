#!/bin/sh
# run.sh <1: in a network namespace of its own | 0: as is> <command...>
netns=$1
shift
if [ "$netns" = 1 ]; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
