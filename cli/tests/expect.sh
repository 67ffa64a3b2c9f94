# Checks for the command's script tests, sourced: `failures` counts what failed.
#
# expect CODE PATTERN CMD...: runs CMD, wants exit CODE and its stderr+stdout
# matching the extended regex PATTERN (empty: anything); with LAST=1 only the
# last line counts.
failures=0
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

# expect_error FILE PROBLEM CMD...: exit 2 and the last line
# "g16: <FILE>: <problem>", the problem matching the regex PROBLEM.
expect_error() {
  local file=$1 problem=$2
  shift 2
  LAST=1 expect 2 "^g16: $(printf '%s' "$file" | sed 's/[.[\*^$/]/\\&/g'): ($problem)" "$@"
}

# check CONDITION-CMD... -- MESSAGE: counts a failure when the command fails.
check() {
  local args=()
  while [ "$1" != -- ]; do
    args+=("$1")
    shift
  done
  shift
  "${args[@]}" || { echo "FAIL: $*"; failures=$((failures + 1)); }
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all $1 checks passed"
}
