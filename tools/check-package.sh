#!/bin/sh
# R CMD build, then R CMD check --as-cran of the built tarball, offline, in a
# temporary directory (the tree is left untouched). --as-cran runs the tests
# from a library holding only the declared dependencies
# (_R_CHECK_SUGGESTS_ONLY_), from the tarball, so a test that leans on files
# the tarball does not ship, or on packages it does not declare, fails here.
# The vignette runs once, when R CMD build makes its output (on one thread:
# its numbers are not compared here); the check does not run it again. The
# manual is skipped when LaTeX is missing.
#
# Status OK passes, and so does a NOTE that only says the clock could not be
# checked (no network); any other NOTE, a WARNING or an ERROR fails.
#
#   TARVENIX_TEST_SUMMARY=file   the tests write "r: N passed, N failed" and
#                                "r: N skipped" there
#   NOT_CRAN=true                the tests that skip on CRAN's machines run
#                                (CI and tools/test.sh set it)
#   TARVENIX_KEEP_LIB=dir        the package the check installed is copied into
#                                dir, for later checks to use
#
# The last line reads "package check: ok (Status: ...)" or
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
# A complete check of the configure script needs checkbashisms (Debian:
# devscripts); without it --as-cran gives a WARNING.
if ! command -v checkbashisms >/dev/null 2>&1 && [ "$(id -u)" = 0 ] &&
    command -v apt-get >/dev/null 2>&1; then
  echo "check-package: installing devscripts for checkbashisms" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends devscripts >/dev/null
fi
# --as-cran checks the size of PDFs with qpdf (Debian: qpdf); without it the
# check gives a WARNING.
if ! command -v qpdf >/dev/null 2>&1 && [ "$(id -u)" = 0 ] &&
    command -v apt-get >/dev/null 2>&1; then
  echo "check-package: installing qpdf" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends qpdf >/dev/null
fi
cd "$dir" || fail "no temporary directory"
start=$(date +%s)
OMP_THREAD_LIMIT=1 R CMD build "$root" || fail "R CMD build"
echo "check-package: R CMD build in $(( $(date +%s) - start )) s"

manual=""
command -v pdflatex >/dev/null 2>&1 || manual=--no-manual
start=$(date +%s)
# Links to files (README.md's relative links) are checked as CRAN's incoming
# checks do: offline, against the files the tarball ships.
_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FORCE_SUGGESTS_=false \
  _R_CHECK_CRAN_INCOMING_CHECK_FILE_URIS_=true \
  R CMD check --as-cran --no-vignettes $manual tarvenix_*.tar.gz
status=$?
echo "check-package: R CMD check in $(( $(date +%s) - start )) s"
log=tarvenix.Rcheck/00check.log
result=$(grep -E '^Status: ' "$log" 2>/dev/null | tail -1)
[ -n "$result" ] || fail "R CMD check ended with status $status and no Status line"

if [ -n "${TARVENIX_KEEP_LIB:-}" ] && [ -d tarvenix.Rcheck/tarvenix ]; then
  # A relative library is the repository's, not this temporary directory's.
  case $TARVENIX_KEEP_LIB in
    /*) keep=$TARVENIX_KEEP_LIB ;;
    *) keep="$root/$TARVENIX_KEEP_LIB" ;;
  esac
  mkdir -p "$keep"
  keep=$(cd "$keep" && pwd)
  rm -rf "$keep/tarvenix"
  cp -R tarvenix.Rcheck/tarvenix "$keep/tarvenix" || fail "could not copy the installed package"
fi

# Each finding starts with "* checking ... NOTE|WARNING|ERROR"; the only
# NOTE allowed is the offline clock's.
findings=$(grep -E '^\* .*\.\.\. *(\[[^]]*\] *)?(NOTE|WARNING|ERROR)$' "$log")
other=$(printf '%s\n' "$findings" | grep -v 'checking for future file timestamps' | sed '/^$/d')
if [ -n "$other" ]; then
  for f in tarvenix.Rcheck/tests/*.Rout.fail; do
    [ -f "$f" ] && tail -n 40 "$f"
  done
  fail "$result: $(printf '%s\n' "$other" | sed 's/^\* //' | paste -sd ';' -)"
fi
case $result in
  *WARNING*|*ERROR*) fail "$result" ;;
esac
[ "$status" -eq 0 ] || fail "R CMD check ended with status $status"
echo "package check: ok ($result)"
