#!/bin/sh
# R CMD build, then R CMD check --no-manual of the built tarball, in a
# temporary directory (the tree is left untouched). The check runs the
# package's tests again, from the tarball, so a test that leans on files
# the tarball does not ship fails here. NOTEs are allowed; a WARNING or an
# ERROR fails. The last line reads "package check: ok (Status: ...)" or
# "package check: FAILED (...)".
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "package check: FAILED ($*)"
  exit 1
}

sh tools/install-deps.sh || fail "dependencies"
cd "$dir" || fail "no temporary directory"
R CMD build "$root" || fail "R CMD build"
_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual tarvenix_*.tar.gz
status=$?
result=$(grep -E '^Status: ' tarvenix.Rcheck/00check.log 2>/dev/null | tail -1)
[ -n "$result" ] || fail "R CMD check ended with status $status and no Status line"
case $result in
  *WARNING*|*ERROR*)
    for f in tarvenix.Rcheck/tests/*.Rout.fail; do
      [ -f "$f" ] && tail -n 40 "$f"
    done
    fail "$result"
    ;;
esac
[ "$status" -eq 0 ] || fail "R CMD check ended with status $status"
echo "package check: ok ($result)"
