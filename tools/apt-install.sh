#!/usr/bin/env bash
# Installs the Debian packages named that are not installed yet, one caller
# at a time: the checks of .ci/run start side by side, and apt-get refuses
# to start while another apt-get holds its locks.  The turn is a lock on the
# folder of dpkg's database, which only root can change.
#
#   tools/apt-install.sh valgrind clang-tidy
set -euo pipefail

missing() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
            echo "$package"
    done
}

exec 9</var/lib/dpkg
flock 9
# Looked at again with the lock held: another caller may have installed them.
mapfile -t wanted < <(missing "$@")
[ ${#wanted[@]} -eq 0 ] && exit 0
echo "apt-install.sh: installing ${wanted[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
{ apt-get update -q && apt-get install -y -q "${wanted[@]}"; } >&2
