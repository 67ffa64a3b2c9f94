#!/usr/bin/env bash
# Drives `g16 serve` over real HTTP (curl, 127.0.0.1 only):
#   serve_test.sh <g16 binary> <g16-test-hooks binary>
# Every server runs under `timeout` and is killed on exit, whatever happened;
# every curl has --max-time; every wait is a bounded loop on the event itself
# (a metric, a log line, a socket state), never a pause. Where a test needs a
# proof to be still running (a queue behind it, a client leaving while
# queued), the test-hooks build holds each proof until the test writes one
# byte to its gate, so no proof can finish first however busy the machine.
set -uo pipefail
G16=$1
HOOKS=$2
T=$(mktemp -d)
pids=()
cleanup() {
  # The server under each `timeout` first: a killed timeout leaves its child running.
  for p in "${pids[@]}"; do
    pkill -KILL -P "$p" 2>/dev/null
    kill -KILL "$p" 2>/dev/null
  done
  rm -rf "$T"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

"$G16" setup -q --threads 2 --constraints 30 --public 2 --seed 11 "$T/c" 2>/dev/null || { echo "setup failed"; exit 1; }
# Another number of public signals than $C, for a verification key that does not fit it.
"$G16" setup -q --threads 2 --constraints 30 --public 1 --seed 12 "$T/other" 2>/dev/null || { echo "setup failed"; exit 1; }
C=$T/c S=$T/other

# start NAME ARGS...: runs `g16 serve ARGS` on a free port ($BIN, else g16); sets
# PORT and PID, the log in $T/NAME.log.
start() {
  local name=$1
  shift
  timeout 300 "${BIN:-$G16}" serve --listen 127.0.0.1:0 "$@" 2>"$T/$name.log" &
  PID=$!
  pids+=("$PID")
  PORT=
  for _ in $(seq 300); do
    PORT=$(sed -n 's/^g16: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$T/$name.log" 2>/dev/null)
    [ -n "$PORT" ] && return 0
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "server $name did not start:"
  sed 's/^/    /' "$T/$name.log"
  exit 1
}

# req OUT METHOD PATH [curl args...]: the status on stdout, the body in OUT.
req() {
  local out=$1 method=$2 path=$3
  shift 3
  curl -s -m 60 -o "$out" -w '%{http_code}' -X "$method" "$@" "http://127.0.0.1:$PORT$path"
}

# want STATUS WHAT OUT METHOD PATH [curl args...]
want() {
  local status=$1 what=$2
  shift 2
  local got
  got=$(req "$@")
  [ "$got" = "$status" ] || fail "$what: status $got, want $status ($(head -c 200 "$1" 2>/dev/null))"
}

json=(-H 'Content-Type: application/json')

# metric NAME: its value on the running server.
metric() { curl -s -m 10 "http://127.0.0.1:$PORT/metrics" | sed -n "s/^$1 //p"; }
# until_metric NAME VALUE: waits (bounded: a minute) until the metric has that value.
until_metric() {
  for _ in $(seq 1200); do
    [ "$(metric "$1")" = "$2" ] && return 0
    sleep 0.05
  done
  return 1
}
# until_log NAME PATTERN: waits (bounded) until the server's log has a matching line.
until_log() {
  for _ in $(seq 1200); do
    grep -Eq -- "$2" "$T/$1.log" && return 0
    sleep 0.05
  done
  return 1
}
# until_gone PID SECONDS: waits until the process has ended; false if it outlived the bound.
until_gone() {
  for _ in $(seq $(($2 * 20))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}
# until_close_wait: waits until the server holds a connection its client has
# closed (TCP CLOSE_WAIT on the server's port), the state the prover checks.
until_close_wait() {
  local hex
  hex=$(printf '%04X' "$PORT")
  for _ in $(seq 1200); do
    awk -v p=":$hex" '$2 ~ p"$" && $4 == "08" { found = 1 } END { exit !found }' /proc/net/tcp && return 0
    sleep 0.05
  done
  return 1
}


# ---- start-up: bad keys and options stop it with one error line -----------------
expect_start_error() {
  local pattern=$1
  shift
  local out rc
  out=$(timeout 60 "$G16" serve --listen 127.0.0.1:0 "$@" 2>&1)
  rc=$?
  [ "$rc" -eq 2 ] || fail "serve $*: exit $rc, want 2"
  grep -Eq -- "$pattern" <<<"$(tail -n 1 <<<"$out")" || fail "serve $*: last line lacks /$pattern/: $out"
}
echo '{"nVars": 3' >"$T/broken.json"
expect_start_error "^g16: $T/missing.json: " --key a="$T/missing.json"
expect_start_error "^g16: $T/broken.json: " --key a="$T/broken.json"
expect_start_error "^g16: $T/broken.json: " --key a="$C/proving_key.json,$T/broken.json"
expect_start_error "^g16: $S/verification_key.json: .*public" --key a="$C/proving_key.json,$S/verification_key.json"
sed -e 's/"vk_delta_1":\[[^]]*\]/"vk_delta_1":["0","1","0"]/' "$C/proving_key.json" >"$T/delta-at-infinity.json"
expect_start_error "^g16: $T/delta-at-infinity.json: .*infinity" --key a="$T/delta-at-infinity.json"
expect_start_error "^g16: .*name" --key "a/b=$C/proving_key.json"
expect_start_error "^g16: .*taken" --key a="$C/proving_key.json" --key a="$C/proving_key.json"
# A name with a newline: one line, the name escaped.
out=$(timeout 60 "$G16" serve --listen 127.0.0.1:0 --key "bad"$'\n'"name=$C/proving_key.json" 2>&1)
[ "$(wc -l <<<"$out")" -eq 1 ] && grep -qF 'g16: --key bad\nname=' <<<"$out" || fail "a --key name with a newline: $out"
out=$(timeout 60 "$G16" serve --listen 0.0.0.0:0 --key a="$C/proving_key.json" 2>&1)
[ $? -eq 2 ] && grep -q "token-file" <<<"$out" || fail "a non-loopback address without --token-file: $out"
echo >"$T/empty-token"
expect_start_error "^g16: $T/empty-token: " --token-file "$T/empty-token" --key a="$C/proving_key.json"
# A queue is bounded by the connections that can wait in it, never turned into threads.
expect_start_error "^g16: --max-queue 100: needs --max-connections of at least 102" --max-queue 100 \
  --key a="$C/proving_key.json"
expect_start_error "^g16: --max-queue" --max-queue 100000 --key a="$C/proving_key.json"
expect_start_error "^g16: --max-connections" --max-connections 100000 --key a="$C/proving_key.json"

# Threads that cannot start: the thread line and exit 2 before it listens, never a hang.
if [ "$(id -u)" -ne 0 ] || command -v setpriv >/dev/null; then
  as_limited=()
  [ "$(id -u)" -eq 0 ] && as_limited=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod -R a+rX "$T"
  out=$(timeout 60 "${as_limited[@]}" bash -c 'ulimit -u 24; exec "$@"' _ "$G16" serve --threads 1 \
    --listen 127.0.0.1:0 --key a="$C/proving_key.json" 2>&1)
  rc=$?
  [ $rc -eq 2 ] && grep -q "^g16: the thread library stopped the run" <<<"$(tail -n 1 <<<"$out")" &&
    ! grep -q "listening" <<<"$out" || fail "serve without room for its threads: exit $rc: $out"
fi

# ---- round trips, bad requests, concurrency -------------------------------------
# A gate nobody opens: g16 itself has no test hook, so its proofs never wait on it.
mkfifo "$T/nogate"
exec 5<>"$T/nogate"
G16_TEST_PROVER_GATE=$T/nogate start main --threads 2 --max-body 300000 --key small="$C/proving_key.json,$C/verification_key.json" \
  --key noverify="$C/proving_key.json"

want 200 "healthz" "$T/h" GET /healthz
want 200 "keys" "$T/keys" GET /v1/keys
grep -q '"name":"small","format":"legacy","nVars":33,"nPublic":2,"domainSize":64,"verify":true' "$T/keys" ||
  fail "keys: $(cat "$T/keys")"

want 200 "prove" "$T/r" POST /v1/prove/small "${json[@]}" --data-binary @"$C/witness.json"
# The answer is itself a verify request; split, it is what `g16 prove` writes.
want 200 "verify" "$T/v" POST /v1/verify/small "${json[@]}" --data-binary @"$T/r"
grep -qx '{"valid":true}' "$T/v" || fail "verify of a served proof: $(cat "$T/v")"
sed -e 's/^{"proof":\(.*\),"public":.*$/\1/' "$T/r" >"$T/proof.json"
sed -e 's/^.*,"public":\(.*\)}$/\1/' "$T/r" >"$T/public.json"
"$G16" verify -q "$C/verification_key.json" "$T/public.json" "$T/proof.json" ||
  fail "g16 verify of a served proof"
sed -e 's/"public":\["[0-9]*"/"public":["5"/' "$T/r" >"$T/tampered"
want 200 "verify tampered" "$T/v" POST /v1/verify/small "${json[@]}" --data-binary @"$T/tampered"
grep -qx '{"valid":false}' "$T/v" || fail "verify of a tampered proof: $(cat "$T/v")"
# A list is checked as one batch, answered proof by proof in its order.
printf '[%s,%s,%s]' "$(cat "$T/r")" "$(cat "$T/tampered")" "$(cat "$T/r")" >"$T/list"
want 200 "verify list" "$T/v" POST /v1/verify/small "${json[@]}" --data-binary @"$T/list"
grep -qx '{"valid":\[true,false,true\]}' "$T/v" || fail "verify of a list: $(cat "$T/v")"
printf '[%s,{"proof":1}]' "$(cat "$T/r")" >"$T/badlist"
want 400 "verify bad list" "$T/v" POST /v1/verify/small "${json[@]}" --data-binary @"$T/badlist"
grep -q 'entry 1: want' "$T/v" || fail "verify of a bad list: $(cat "$T/v")"

# Each bad request gets its status; the service serves on after each.
set -f  # the bodies below hold brackets
head -c 400000 /dev/zero | tr '\0' ' ' >"$T/big"
# Deep enough to overflow a thread's stack in any recursive pass over the document.
printf '{"proof":%s%s,"public":[]}' "$(head -c 100000 /dev/zero | tr '\0' '[')" \
  "$(head -c 100000 /dev/zero | tr '\0' ']')" >"$T/deep"
printf '["1","2","3"]' >"$T/short"
while read -r status what method path args; do
  # shellcheck disable=SC2086
  want "$status" "$what" "$T/bad" "$method" "$path" $args
  grep -q '"error":' "$T/bad" || fail "$what: no error line: $(head -c 200 "$T/bad")"
  want 200 "healthz after $what" "$T/h" GET /healthz
done <<EOF
413 body-over-max-body POST /v1/prove/small --data-binary @$T/big
413 chunked-body-over-max-body POST /v1/prove/small -H Transfer-Encoding:chunked --data-binary @$T/big
413 body-over-max-body-no-expect POST /v1/prove/small -H Expect: --data-binary @$T/big
404 unknown-key POST /v1/prove/nosuch --data-binary @$C/witness.json
404 unknown-key-no-expect POST /v1/prove/nosuch -H Expect: --data-binary @$C/witness.json
404 verify-without-vk POST /v1/verify/noverify --data-binary @$T/r
404 path-outside-the-api GET /v1/prove/../../etc/passwd --path-as-is
400 witness-that-does-not-fit POST /v1/prove/small --data-binary @$T/short
400 witness-not-json POST /v1/prove/small --data-binary not-json
400 verify-not-json POST /v1/verify/small --data-binary {"proof":
400 verify-nested-deep POST /v1/verify/small --data-binary @$T/deep
400 witness-nested-deep POST /v1/prove/small --data-binary @$T/deep
400 verify-wrong-public-count POST /v1/verify/small --data-binary {"proof":{},"public":["1"]}
400 binary-witness-not-wtns POST /v1/prove/small -H Content-Type:application/octet-stream --data-binary @$C/witness.json
415 multipart-witness POST /v1/prove/small -F w=@$C/witness.json
415 multipart-witness-no-expect POST /v1/prove/small -H Expect: -F w=@$C/witness.json
415 multipart-proof POST /v1/verify/small -F p=@$T/r
404 multipart-unknown-key POST /v1/prove/nosuch -F w=@$C/witness.json
EOF
set +f
why=$("$G16" prove -q "$C/proving_key.json" "$T/short" "$T/x.json" "$T/y.json" 2>&1 | sed -n 's/^.*do not fit together: //p')
[ -n "$why" ] && grep -qF "do not fit together: $why" <(req /dev/stdout POST /v1/prove/small --data-binary @"$T/short") ||
  fail "a short witness does not get the prove error line ($why)"

# A client that stalls mid-body holds its own connection, nobody else's.
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
printf 'POST /v1/prove/small HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n["1",' >&3
want 200 "prove beside a stalled upload" "$T/r2" POST /v1/prove/small --data-binary @"$C/witness.json"
exec 3>&-

# Two different lengths frame the body two ways: refused, and the connection closed.
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
printf 'POST /v1/prove/small HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n["1"]xx' >&3
IFS= read -r -t 30 line <&3
[[ "$line" == "HTTP/1.1 400 "* ]] || fail "two different Content-Length headers: $line"
exec 3>&-

# 16 clients at once, each bounded in time: all get proofs that verify.
clients=()
for i in $(seq 16); do
  curl -s -m 120 -o "$T/c$i" -w '%{http_code}' "${json[@]}" --data-binary @"$C/witness.json" \
    "http://127.0.0.1:$PORT/v1/prove/small" >"$T/s$i" &
  clients+=($!)
done
wait "${clients[@]}"
for i in $(seq 16); do
  [ "$(cat "$T/s$i")" = 200 ] || { fail "concurrent client $i: status $(cat "$T/s$i")"; continue; }
  want 200 "verify concurrent $i" "$T/v" POST /v1/verify/small --data-binary @"$T/c$i"
  grep -qx '{"valid":true}' "$T/v" || fail "concurrent proof $i does not verify"
done

want 200 "metrics" "$T/m" GET /metrics
grep -q '^g16_proofs_total{key="small"} 18$' "$T/m" || fail "metrics: proofs_total: $(grep proofs_total "$T/m")"
grep -q '^g16_failures_total{kind="body_too_large"} [1-9]' "$T/m" || fail "metrics: no body_too_large"
grep -q '^g16_prove_seconds_count{key="small"} 18$' "$T/m" || fail "metrics: histogram count"
grep -q '^g16_queue_depth 0$' "$T/m" || fail "metrics: queue depth"
# The log has one line per request and no witness value.
grep -q '^g16: 127.0.0.1 POST /v1/prove/small 200 ' "$T/main.log" || fail "no request log line"
value=$(tr ',' '\n' <"$C/witness.json" | sed -n 10p | tr -d '"[]')
[ -n "$value" ] && ! grep -q "$value" "$T/main.log" || fail "a witness value in the log"

# SIGTERM with nothing queued: exit 0.
kill -TERM "$PID"
wait "$PID"
rc=$?
[ $rc -eq 0 ] || fail "SIGTERM on an idle server: exit $rc"

# ---- the circuit tools' files: a zkey, .wtns and JSON witness bodies -------------
# Another size than $C, so that a witness of one does not fit the other.
"$G16" setup -q --threads 2 --constraints 40 --public 3 --seed 13 --format zkey "$T/z" 2>/dev/null ||
  { echo "setup --format zkey failed"; exit 1; }
Z=$T/z
"$G16" convert -q "$Z/witness.wtns" "$T/z-witness.json" || fail "convert of the zkey's witness"
"$G16" convert -q "$C/witness.json" "$T/c-witness.wtns" || fail "convert of the legacy witness"
head -c 2000 "$Z/circuit.zkey" >"$T/half.zkey"
expect_start_error "^g16: $T/half.zkey: " --key a="$T/half.zkey"
expect_start_error "^g16: $Z/witness.wtns: not a proving key" --key a="$Z/witness.wtns"

# split_answer ANSWER PROOF PUBLIC: the prove answer as the two files `g16 prove` writes.
split_answer() {
  local body
  body=$(cat "$1")
  body=${body#'{"proof":'}
  body=${body%'}'}
  printf '%s' "${body%%,\"public\":*}" >"$2"
  printf '%s' "${body#*,\"public\":}" >"$3"
}

start zkey --threads 2 --key z="$Z/circuit.zkey,$Z/verification_key.json" \
  --key small="$C/proving_key.json,$C/verification_key.json"
want 200 "zkey keys" "$T/keys" GET /v1/keys
grep -q '"name":"z","format":"zkey","nVars":[0-9]*,"nPublic":3,' "$T/keys" || fail "zkey keys: $(cat "$T/keys")"
bin=(-H 'Content-Type: application/octet-stream')
# Each witness form with each key form; the answers are the JS tool's files for
# the zkey (its verification key takes them) and the legacy ones for the legacy key.
while read -r key form vk body; do
  # A .wtns is known by its magic, whatever its Content-Type says.
  case $form in
    wtns) args=("${bin[@]}") ;;
    wtns-as-json) args=("${json[@]}") ;;
    wtns-untyped) args=(-H 'Content-Type:') ;;
    *) args=("${json[@]}") ;;
  esac
  want 200 "prove $key from $form" "$T/a-$key-$form" POST "/v1/prove/$key" "${args[@]}" --data-binary @"$body"
  split_answer "$T/a-$key-$form" "$T/p-$key-$form" "$T/s-$key-$form"
  "$G16" verify -q "$vk" "$T/s-$key-$form" "$T/p-$key-$form" || fail "g16 verify of $key's proof from $form"
  want 200 "verify $key from $form" "$T/v" POST "/v1/verify/$key" "${json[@]}" --data-binary @"$T/a-$key-$form"
  grep -qx '{"valid":true}' "$T/v" || fail "served verify of $key's proof from $form: $(cat "$T/v")"
done <<LIST
z wtns $Z/verification_key.json $Z/witness.wtns
z wtns-as-json $Z/verification_key.json $Z/witness.wtns
z wtns-untyped $Z/verification_key.json $Z/witness.wtns
small wtns-as-json $C/verification_key.json $T/c-witness.wtns
z json $Z/verification_key.json $T/z-witness.json
small wtns $C/verification_key.json $T/c-witness.wtns
LIST
grep -q '"protocol": "groth16"' "$T/p-z-wtns" && grep -q '"curve": "bn128"' "$T/p-z-wtns" ||
  fail "a zkey's proof is not in the JS tool's spelling: $(cat "$T/p-z-wtns")"
grep -q '"protocol":"groth"' "$T/p-small-wtns" || fail "a legacy key's proof is not legacy: $(cat "$T/p-small-wtns")"
cmp -s "$T/s-z-wtns" "$T/s-z-json" || fail "the zkey's public signals differ by witness form"
[ "$(sed -e 's/^.*,"public":\(.*\)}$/\1/' "$T/r")" = "$(cat "$T/s-small-wtns")" ] ||
  fail "the legacy key's public signals differ by witness form"

head -c 200 "$Z/witness.wtns" >"$T/half.wtns"
while read -r status what path body; do
  want "$status" "$what" "$T/bad" POST "$path" "${bin[@]}" --data-binary @"$body"
  grep -q '"error":' "$T/bad" || fail "$what: no error line: $(head -c 200 "$T/bad")"
done <<LIST
400 truncated-wtns /v1/prove/z $T/half.wtns
400 json-sent-as-wtns /v1/prove/z $T/z-witness.json
400 wtns-of-another-circuit /v1/prove/z $T/c-witness.wtns
400 wtns-of-another-circuit-legacy /v1/prove/small $Z/witness.wtns
LIST
why=$("$G16" prove -q "$Z/circuit.zkey" "$T/c-witness.wtns" "$T/x.json" "$T/y.json" 2>&1 | sed -n 's/^.*do not fit together: //p')
[ -n "$why" ] && grep -qF "do not fit together: $why" <(req /dev/stdout POST /v1/prove/z "${bin[@]}" --data-binary @"$T/c-witness.wtns") ||
  fail "a .wtns of another circuit does not get the prove error line ($why)"
# A witness that does not satisfy the circuit gets `g16 prove`'s line as a 422, never
# a proof; the line names the constraint, not a value.
unsatisfied() { tr -d ' \n' <"$1" | sed -E 's/"[0-9]+"\]$/"5"]/' >"$2"; }
unsatisfied "$T/z-witness.json" "$T/z-bad.json"
"$G16" convert -q "$T/z-bad.json" "$T/z-bad.wtns" || fail "convert of the unsatisfying witness"
unsatisfied "$C/witness.json" "$T/c-bad.json"
while read -r key type body; do
  h=("${json[@]}")
  [ "$type" = wtns ] && h=("${bin[@]}")
  want 422 "unsatisfying $body for $key" "$T/bad" POST "/v1/prove/$key" "${h[@]}" --data-binary @"$body"
  line=$("$G16" prove -q "$([ "$key" = z ] && echo "$Z/circuit.zkey" || echo "$C/proving_key.json")" "$body" \
    "$T/x.json" "$T/y.json" 2>&1 | sed -n "s|^g16: $body: ||p")
  [ -n "$line" ] && grep -qF "{\"error\":\"request body: $line\"}" "$T/bad" ||
    fail "unsatisfying $body for $key: $(cat "$T/bad"), the command says: $line"
  grep -q '"5"' "$T/bad" && fail "an error answer holds a witness value: $(cat "$T/bad")"
done <<LIST
z wtns $T/z-bad.wtns
z json $T/z-bad.json
small json $T/c-bad.json
LIST
# A malformed entry is refused without its text: witness values are secrets.
printf '["1","31415926535x"]' >"$T/bad-entry.json"
want 400 "a malformed witness entry" "$T/bad" POST /v1/prove/small "${json[@]}" --data-binary @"$T/bad-entry.json"
grep -q '"error":' "$T/bad" && ! grep -q 31415926535 "$T/bad" || fail "a malformed entry's answer: $(cat "$T/bad")"
[ "$(metric 'g16_failures_total{kind="unsatisfied"}')" = 3 ] || fail "unsatisfied count: $(metric 'g16_failures_total{kind="unsatisfied"}')"
want 200 "healthz after bad binary bodies" "$T/h" GET /healthz
kill -TERM "$PID"
wait "$PID" || fail "zkey server did not exit 0"

# ---- bearer token ---------------------------------------------------------------
printf 'sekrit-token-123\n' >"$T/token"
start token --threads 2 --token-file "$T/token" --key small="$C/proving_key.json,$C/verification_key.json"
want 401 "no token" "$T/t" POST /v1/prove/small --data-binary @"$C/witness.json"
want 401 "wrong token" "$T/t" POST /v1/prove/small -H 'Authorization: Bearer sekrit-token-124' \
  --data-binary @"$C/witness.json"
want 401 "wrong token, no expect" "$T/t" POST /v1/prove/small -H 'Authorization: Bearer x' -H Expect: \
  --data-binary @"$C/witness.json"
want 401 "no token on keys" "$T/t" GET /v1/keys
want 401 "no token on metrics" "$T/t" GET /metrics
want 200 "healthz needs no token" "$T/t" GET /healthz
want 200 "right token" "$T/t" POST /v1/prove/small -H 'Authorization: Bearer sekrit-token-123' \
  --data-binary @"$C/witness.json"
want 200 "right token on keys" "$T/t" GET /v1/keys -H 'Authorization: Bearer sekrit-token-123'
grep -q sekrit "$T/token.log" && fail "the token is in the log"
kill -TERM "$PID"
wait "$PID" || fail "token server did not exit 0"

# ---- a full queue, a client that gives up, SIGTERM with work queued ---------------
# Each proof waits for one byte on the gate: release N lets N proofs finish.
mkfifo "$T/gate"
exec 4<>"$T/gate"
release() { head -c "$1" /dev/zero >&4; }
BIN=$HOOKS G16_TEST_PROVER_GATE=$T/gate start gated --threads 1 --max-queue 1 \
  --key small="$C/proving_key.json,$C/verification_key.json"
# One proof held, one queued behind it: the other four are refused, whatever their order.
clients=()
for i in 1 2 3 4 5 6; do
  curl -s -m 120 -D "$T/qh$i" -o "$T/q$i" -w '%{http_code}' "${json[@]}" --data-binary @"$C/witness.json" \
    "http://127.0.0.1:$PORT/v1/prove/small" >"$T/qs$i" &
  clients+=($!)
done
until_metric 'g16_failures_total{kind="queue_full"}' 4 || fail "full queue: not four refusals"
[ "$(metric g16_proving)" = 1 ] && [ "$(metric g16_queue_depth)" = 1 ] || fail "full queue: not one held, one queued"
release 2
wait "${clients[@]}"
ok=0 full=0
for i in 1 2 3 4 5 6; do
  case $(cat "$T/qs$i") in
    200) ok=$((ok + 1)) ;;
    503) full=$((full + 1))
      grep -qi '^Retry-After: [0-9]' "$T/qh$i" || fail "503 without Retry-After" ;;
    *) fail "full queue: client $i got $(cat "$T/qs$i")" ;;
  esac
done
[ $ok -eq 2 ] && [ $full -eq 4 ] || fail "full queue: $ok proofs and $full refusals, want 2 and 4"

# A client that disconnects while queued costs no proof.
curl -s -m 120 -o /dev/null "${json[@]}" --data-binary @"$C/witness.json" "http://127.0.0.1:$PORT/v1/prove/small" &
first=$!
until_metric g16_proving 1 || fail "the first proof did not start"
curl -s -m 120 -o /dev/null "${json[@]}" --data-binary @"$C/witness.json" "http://127.0.0.1:$PORT/v1/prove/small" &
second=$!
until_metric g16_queue_depth 1 || fail "the second request was not queued"
kill -TERM "$second"
wait "$second" 2>/dev/null
until_close_wait || fail "the server did not see the queued client leave"
release 1
wait "$first"
until_metric 'g16_failures_total{kind="client_gone"}' 1 || fail "a client that left while queued was still proven"
until_metric g16_queue_depth 0 || fail "the queue did not empty"
until_metric g16_proving 0 || fail "the prover did not go idle"
[ "$(metric 'g16_proofs_total{key="small"}')" = 3 ] || fail "client gone: $(metric 'g16_proofs_total{key="small"}') proofs, want 3"

# SIGTERM drains: the proof being made and the one queued both arrive, then exit 0.
clients=()
for i in 1 2; do
  curl -s -m 120 -o "$T/d$i" -w '%{http_code}' "${json[@]}" --data-binary @"$C/witness.json" \
    "http://127.0.0.1:$PORT/v1/prove/small" >"$T/ds$i" &
  clients+=($!)
  [ $i -eq 1 ] && { until_metric g16_proving 1 || fail "drain: no proof started"; }
done
until_metric g16_queue_depth 1 || fail "drain: nothing queued"
kill -TERM "$PID"
until_log gated "^g16: stopping: .* 2 admitted" || fail "drain: no stopping line for two proofs"
release 2
wait "$PID"
rc=$?
[ $rc -eq 0 ] || fail "SIGTERM with work queued: exit $rc"
wait "${clients[@]}"
for i in 1 2; do
  [ "$(cat "$T/ds$i")" = 200 ] || fail "drain: queued request $i got $(cat "$T/ds$i")"
done

# ---- a served .zkey changed under the service ---------------------------------
# Truncated while a proof reads it (the proof held on the gate): that proof and
# every later one get 503, the service lives on, one log line says why.
cp "$Z/circuit.zkey" "$T/served.zkey"
BIN=$HOOKS G16_TEST_PROVER_GATE=$T/gate start truncated --threads 2 --key z="$T/served.zkey,$Z/verification_key.json"
curl -s -m 120 -o "$T/tr" -w '%{http_code}' "${bin[@]}" --data-binary @"$Z/witness.wtns" \
  "http://127.0.0.1:$PORT/v1/prove/z" >"$T/trs" &
client=$!
until_metric g16_proving 1 || fail "truncated: the proof did not start"
truncate -s 4096 "$T/served.zkey"
release 1
wait $client
[ "$(cat "$T/trs")" = 503 ] || fail "a proof over a truncated key: status $(cat "$T/trs")"
want 503 "a proof after the key was truncated" "$T/tr" POST /v1/prove/z "${bin[@]}" --data-binary @"$Z/witness.wtns"
grep -q "changed since the service loaded it" "$T/tr" || fail "truncated: $(cat "$T/tr")"
want 200 "healthz after a truncated key" "$T/h" GET /healthz
[ "$(grep -c "served.zkey changed since it was loaded" "$T/truncated.log")" = 1 ] ||
  fail "truncated: not one log line: $(cat "$T/truncated.log")"
kill -TERM "$PID"
wait "$PID" || fail "the server of a truncated key did not exit 0"

# Written in place (cp over it) or replaced by rename: the first gets 503, the
# second goes on proving with the key it loaded, and its proofs verify.
"$G16" setup -q --threads 2 --constraints 50 --public 3 --seed 14 --format zkey "$T/z2" 2>/dev/null ||
  { echo "setup --format zkey failed"; exit 1; }
cp "$Z/circuit.zkey" "$T/inplace.zkey"
cp "$Z/circuit.zkey" "$T/renamed.zkey"
start replaced --threads 2 --key inplace="$T/inplace.zkey,$Z/verification_key.json" \
  --key renamed="$T/renamed.zkey,$Z/verification_key.json"
cp "$T/z2/circuit.zkey" "$T/inplace.zkey"
cp "$T/z2/circuit.zkey" "$T/new.zkey"
mv "$T/new.zkey" "$T/renamed.zkey"
want 503 "a proof after cp over the key" "$T/ip" POST /v1/prove/inplace "${bin[@]}" --data-binary @"$Z/witness.wtns"
want 200 "a proof after a rename over the key" "$T/rn" POST /v1/prove/renamed "${bin[@]}" --data-binary @"$Z/witness.wtns"
want 200 "verify after a rename over the key" "$T/v" POST /v1/verify/renamed "${json[@]}" --data-binary @"$T/rn"
grep -qx '{"valid":true}' "$T/v" || fail "a proof after a rename over the key does not verify: $(cat "$T/v")"
kill -TERM "$PID"
wait "$PID" || fail "the server of replaced keys did not exit 0"

# ---- slow and idle clients, a port in use -----------------------------------------
start slowc --threads 1 --max-connections 6 --max-queue 1 --header-timeout 2 --body-timeout 3 \
  --key small="$C/proving_key.json,$C/verification_key.json"
# A second instance on the same port fails rather than sharing it.
out=$(timeout 60 "$G16" serve --listen "127.0.0.1:$PORT" --key a="$C/proving_key.json" 2>&1)
rc=$?
[ $rc -eq 2 ] && grep -qi "address already in use" <<<"$out" || fail "a port in use: exit $rc: $out"

# trickle FD TEXT: sends TEXT then one byte every 0.2 s until the server cuts the
# connection; exits 0 when cut, 1 when still open after a minute.
trickle() {
  local fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$PORT" || return 1
  printf "$2" >&$fd
  for _ in $(seq 300); do
    sleep 0.2
    (printf 'x' >&$fd) 2>/dev/null || return 0
  done
  return 1
}
# Headers one byte at a time, a body one byte at a time (within and far past
# --max-body): each is cut by its deadline, however long the library would wait.
trickle 3 'GET /healthz HTTP/1.1\r\nHost: t\r\nX-Slow: ' &
t1=$!
trickle 3 'POST /v1/prove/small HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\nContent-Type: application/json\r\n\r\n["' &
t2=$!
trickle 3 'POST /v1/prove/small HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000000000\r\n\r\n' &
t3=$!
for t in $t1 $t2 $t3; do wait $t || fail "a trickling client was not cut off"; done
until_metric 'g16_failures_total{kind="header_timeout"}' 1 || fail "no header timeout counted"
until_metric 'g16_failures_total{kind="body_timeout"}' 2 || fail "no body timeouts counted"

# Idle connections up to the bound: more are refused at once, never queued; the
# idle ones are closed by the header deadline, and the service answers again.
for i in 1 2 3 4 5 6 7 8; do exec {fd}<>"/dev/tcp/127.0.0.1/$PORT"; idle+=($fd); done
got=0
for fd in "${idle[@]}"; do
  IFS= read -r -t 30 line <&$fd
  [[ "$line" == "HTTP/1.1 503 "* ]] && got=$((got + 1))
done
[ $got -ge 2 ] || fail "connections past the bound: $got refused, want at least 2"
for fd in "${idle[@]}"; do exec {fd}>&-; done
want 200 "healthz after idle connections" "$T/h" GET /healthz
[ "$(metric 'g16_failures_total{kind="too_many_connections"}')" -ge 2 ] || fail "no refused connections counted"
kill -TERM "$PID"
wait "$PID" || fail "the server of slow clients did not exit 0"

# Uploads that have not arrived hold no place in the queue (--max-queue 1).
start uploads --threads 1 --max-queue 1 --key small="$C/proving_key.json,$C/verification_key.json"
slow=()
for i in 1 2 3; do
  exec {fd}<>"/dev/tcp/127.0.0.1/$PORT"
  printf 'POST /v1/prove/small HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n["1",' >&$fd
  slow+=($fd)
done
want 200 "a prove beside three unfinished uploads" "$T/r3" POST /v1/prove/small "${json[@]}" \
  --data-binary @"$C/witness.json"
# SIGTERM drops requests still arriving (and a client sending its headers) at once.
trickle 3 'GET /healthz HTTP/1.1\r\nHost: t\r\nX-Slow: ' &
t1=$!
until_metric g16_connections 5 || fail "uploads: not every connection open"
kill -TERM "$PID"
until_gone "$PID" 30 || fail "SIGTERM with clients still sending: no exit in 30 s"
wait "$PID" || fail "SIGTERM with clients still sending: exit $?"
wait $t1 || fail "the trickling client was not cut at SIGTERM"
for fd in "${slow[@]}"; do exec {fd}>&-; done

if [ $failures -ne 0 ]; then
  for log in "$T"/*.log; do
    echo "--- the end of $log:"
    tail -n 15 "$log" | sed 's/^/    /'
  done
  echo "$failures failure(s)"
  exit 1
fi
echo "all serve tests passed"
