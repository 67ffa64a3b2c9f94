# Sourced by the g16 command tests: a temporary folder $T, a failure count and
# the checks. Call finish last.
set -uo pipefail
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failures=0

# need_shared FILE...: the optional shared material a test reads. A missing
# file ends the script with 77 (ctest: skipped), or fails it where
# G16_REQUIRE_SHARED=1.
need_shared() {
  local f
  for f in "$@"; do
    [ -f "$f" ] && continue
    if [ "${G16_REQUIRE_SHARED:-}" = 1 ]; then
      echo "missing shared test material: $f"
      exit 1
    fi
    echo "no shared test material: $f"
    exit 77
  done
}

# expect CODE PATTERN CMD...: runs CMD, wants exit CODE and stderr+stdout matching
# the extended regex PATTERN (empty: anything); with LAST=1 only the last line counts.
LAST=0
expect() {
  local code=$1 pattern=$2
  shift 2
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  [ "$LAST" -eq 0 ] || out=$(tail -n 1 <<<"$out")
  if [ "$rc" -ne "$code" ]; then
    echo "FAIL (exit $rc, want $code): $*"
    echo "$out" | sed 's/^/    /' | tail -5
    failures=$((failures + 1))
  elif [ -n "$pattern" ] && ! grep -Eq -- "$pattern" <<<"$out"; then
    echo "FAIL (output lacks /$pattern/): $*"
    echo "$out" | sed 's/^/    /' | tail -5
    failures=$((failures + 1))
  fi
}

# Exit 2, and the last line says "g16: <file>: <problem>".
expect_error() {
  local file=$1
  shift
  LAST=1 expect 2 "^g16: $(printf '%s' "$file" | sed 's/[.[\*^$/]/\\&/g'): .+" "$@"
}

# same A B WHAT: the two files are byte-identical.
same() {
  cmp -s "$1" "$2" || { echo "FAIL: $3 ($1 vs $2)"; failures=$((failures + 1)); }
}
# absent FILE WHAT: WHAT left no FILE behind.
absent() {
  [ ! -e "$1" ] || { echo "FAIL: $2 left $1"; failures=$((failures + 1)); }
}

# finish NAME: exit 1 after any failed check.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all $1 checks passed"
}
