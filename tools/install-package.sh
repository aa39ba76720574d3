#!/bin/sh
# Installs the package from a clean copy of the working tree into the library
# given as $1 (default .lib). Building from a copy keeps object files out of
# src/ and lets several builds run side by side.
set -eu
cd "$(dirname "$0")/.."
lib_dir=${1:-.lib}
mkdir -p "$lib_dir"
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
mkdir "$copy/tarvenix"
tar --exclude=.git --exclude='./.lib*' --exclude=./tests/cpp/build \
    --exclude='*.o' --exclude='*.so' -cf - . | (cd "$copy/tarvenix" && tar -xf -)
R CMD INSTALL --no-multiarch ${TARVENIX_INSTALL_ARGS:-} -l "$lib_dir" "$copy/tarvenix"
