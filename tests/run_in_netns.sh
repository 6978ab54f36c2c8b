#!/usr/bin/env bash
# Runs one test command in a network namespace of its own. Its loopback is up, takes
# multicast and holds 192.168.0.1/24, so the whole appliance subnet 192.168.0.x is local to
# the namespace: fixed ports and the appliance's addresses never meet another test's or the
# machine's network.
set -u
exec unshare -n -- sh -c 'ip link set lo up && ip link set lo multicast on &&
    ip addr add 192.168.0.1/24 dev lo && exec "$@"' sh "$@"
