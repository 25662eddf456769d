#!/usr/bin/env bash
# Makes the Debian package, build/package/korvane_<version>_<arch>.deb, in a
# build folder of its own configured for the package alone (for /usr, the
# list in /var/lib/korvane), whatever build/ holds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/need.sh dpkg-dev file   # dpkg-shlibdeps, and file for cpack
cmake -DSOURCE_DIR="$PWD" -DPACKAGE_DIR="$PWD/build/package" -P packaging/make_package.cmake
ls build/package/korvane_*.deb
