#!/usr/bin/env bash
# The C interface from an installed copy: installs the build into a temporary
# prefix, builds the C test programs against it with find_package(g16), and
# runs them on keys `g16 setup` makes.
#   installed_test.sh BUILD_DIR SANITIZE(ON|OFF)
set -euo pipefail
build=$(cd "$1" && pwd)
sanitize=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
cmake -S "$here/consumer" -B "$tmp/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DSANITIZE="$sanitize" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$tmp/build" -j 4 >/dev/null
# An app without CMake: pkg-config, and libg16.a with only what it names beside it.
export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig"
static_libs=$(pkg-config --static --libs g16)
sanitizers=()
[ "$sanitize" = ON ] && sanitizers=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
cc "${sanitizers[@]}" -o "$tmp/build/capi_test_pc" "$here/capi_test.c" $(pkg-config --cflags g16) \
  ${static_libs/-lg16 /-l:libg16.a } -lpthread
g16="$tmp/prefix/bin/g16"
"$g16" setup --quiet --format zkey --constraints 64 --public 2 --seed 7 "$tmp/zkey"
"$g16" setup --quiet --constraints 64 --public 2 --seed 8 "$tmp/legacy"
# Each key form with the other witness form too.
"$g16" convert --quiet "$tmp/zkey/witness.wtns" "$tmp/zkey/witness.json"
"$g16" convert --quiet "$tmp/legacy/witness.json" "$tmp/legacy/witness.wtns"
# What the command writes, for the texts to be compared with.
"$g16" prove --quiet "$tmp/zkey/circuit.zkey" "$tmp/zkey/witness.wtns" "$tmp/zkey/cli_proof.json" "$tmp/zkey/cli_public.json"
"$g16" prove --quiet "$tmp/legacy/proving_key.json" "$tmp/legacy/witness.json" "$tmp/legacy/cli_proof.json" \
  "$tmp/legacy/cli_public.json"
[ "$sanitize" = ON ] && export G16_SANITIZED=1
"$tmp/build/capi_test" "$tmp/zkey" "$tmp/legacy"
"$tmp/build/capi_test_static" "$tmp/zkey" "$tmp/legacy"
"$tmp/build/capi_test_pc" "$tmp/zkey" "$tmp/legacy"
"$tmp/build/compat_test" "$tmp/zkey"
