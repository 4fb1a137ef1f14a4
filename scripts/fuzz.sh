#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) in build-fuzz/ and runs each for a bounded
# time over a small seed corpus. Any crash, leak, sanitizer report or hang fails the script.
#   FUZZ_SECONDS=60 bash scripts/fuzz.sh      (seconds per target; 20 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
dir=build-fuzz
# clang 14 cannot emit the function-type check for coroutine frames (the sanitizer build drops it too).
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORV_FUZZ=ON -DDORV_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
targets="fuzz_json fuzz_control fuzz_signed fuzz_metadata fuzz_e2e fuzz_udp_channel fuzz_cli_text fuzz_socks fuzz_stun fuzz_dns"
# shellcheck disable=SC2086
ninja -C "$dir" -j "$(bash scripts/jobs.sh)" $targets

seed() {  # seed DIR NAME BYTES...
  mkdir -p "$1"
  printf "$3" >"$1/$2"
}
json_seeds="$dir/fuzz-seeds/json"
control_seeds="$dir/fuzz-seeds/control"
signed_seeds="$dir/fuzz-seeds/signed"
metadata_seeds="$dir/fuzz-seeds/metadata"
e2e_seeds="$dir/fuzz-seeds/e2e"
udp_seeds="$dir/fuzz-seeds/udp"
cli_seeds="$dir/fuzz-seeds/cli"
socks_seeds="$dir/fuzz-seeds/socks"
stun_seeds="$dir/fuzz-seeds/stun"
dns_seeds="$dir/fuzz-seeds/dns"
rm -rf "$dir/fuzz-seeds"
seed "$json_seeds" object '{"name":"a","port":22,"list":[1,2],"flags":{"x":true}}'
seed "$json_seeds" array '["a",null,[1,2,3]]'
seed "$json_seeds" pretty '{\n  "relay_url": "https://r",\n  "api_token": "t"\n}'
seed "$json_seeds" strings '"\\u00e9\\ud83d\\ude00\\n\\"\\\\\\/"'
seed "$json_seeds" numbers '[0,-0,1.5e3,-12,18446744073709551615,18446744073709551616,1e-400]'
seed "$json_seeds" deep '[[[[[[[[[[[[[[[[{"a":[[[[[[]]]]]]}]]]]]]]]]]]]]]]'
seed "$control_seeds" hello '\x30\0\0\0\0{"t":"hello","proto":1,"role":"operator","version":"0.2.56","features":[]}'
seed "$control_seeds" ack '{"sid":"a","gen":1,"seq":2,"t":"dp_ack"}'
seed "$control_seeds" array '["dp_path","s","relay","ws",null,5]'
seed "$control_seeds" offer '{"t":"dp_offer","sid":"s","gen":0,"secret":"x","turn":{"urls":["turn:h"],"username":"u","credential":"c"},"candidates":[{"a":"1.2.3.4:5","k":"host","tp":"udp","p":1},{"a":"x","k":"zz","tp":"tls","p":0}],"done":true,"env":{"v6":"none","net":"wifi","nat":"nat","udp":"ok","c6":0},"service":"ssh","operatorKey":"K","grant":["l","s"]}'
seed "$control_seeds" lock '{"t":"org_lock","orgKey":"K","vouch":{"chain":{"enrollPub":"p","enrollSig":"s","bindSig":"b"}}}'
seed "$control_seeds" catalog '{"t":"catalog_update","services":[{"name":"s","type":"ssh","port":22,"enabled":true}],"catalogHash":"h"}'
seed "$control_seeds" error '{"t":"error","code":"x","ref":{"t":"dp_offer"},"retry":false}'
seed "$control_seeds" data '\x10\x00\x00\x01\x00abc'
seed "$control_seeds" other '\x80\xff\xff\xff\xff'
seed "$signed_seeds" adopted 'dev_alpha\n11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo\nlaptop\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n\n'
seed "$signed_seeds" chain 'dev_alpha\n11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo\nops box\n11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'
seed "$metadata_seeds" envelope '{"payload_b64":"eyJzY2hlbWEiOjF9","signatures":[{"keyid":"k1","alg":"ed25519","sig":"AAAA"}]}'
seed "$metadata_seeds" manifest '{"schema":1,"channel":"stable","version":"0.2.56","manifest_epoch":3,"artifacts":{"linux-x86_64":{}}}'
seed "$metadata_seeds" versions '0.2.56\n0.2.57-rc.1'
seed "$e2e_seeds" record '\0\0\0\0\0\0\0\0\x01abcdefghijklmnopqrstuvwxyz'
seed "$e2e_seeds" tls '\x16\x03\x03\0\x2a\x02\0\0\x26\x03\x03'
seed "$udp_seeds" records '\x02\x03\x05\0\x01\x01\0\x03abc\0\x01\x02\0\0'
seed "$cli_seeds" devices '\0{"devices":[{"id":"dev_a","name":"a","status":"active","tags":[],"publicKey":"k"}],"live":{}}'
seed "$cli_seeds" me '\x04{"email":"me@x","role":"owner","org":{"id":"o","name":"Org","plan":"free"}}'
seed "$cli_seeds" known_hosts '\x0bbox.dorv.local,[box.dorv.local]:2200 ssh-ed25519 AAAAKEY me\n# c\n'
seed "$socks_seeds" connect '\x05\x01\x00\x05\x01\x00\x03\x0cbox.dorv.lan\x00\x16'
seed "$socks_seeds" ipv4 '\x05\x02\x02\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50'
seed "$cli_seeds" ssh_version '\x0aOpenSSH_9.2p1 Debian-2, OpenSSL 3.0.11'
seed "$stun_seeds" binding '\x00\x01\x00\x00\x21\x12\xa4\x42\x07\x26\x45\x64\x83\xa2\xc1\xe0\xff\x1e\x3d\x5c'
seed "$stun_seeds" signed '\x01\x01\x00\x34\x21\x12\xa4\x42\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x00\x20\x00\x08\x00\x01\xa1\x47\xe1\x12\xa6\x43\x80\x22\x00\x03\x73\x72\x76\x00\x00\x08\x00\x14\x9c\xf5\x0b\x8c\xb8\x35\x0b\x35\xc6\x64\xba\xb1\x2b\xb3\x66\x82\x2c\x80\x85\x8b\x80\x28\x00\x04\x4c\x87\x10\xb1'
seed "$stun_seeds" challenge '\x01\x13\x00\x20\x21\x12\xa4\x42\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x00\x09\x00\x10\x00\x00\x04\x01Unauthorized\x00\x14\x00\x01r\x00\x00\x00\x00\x15\x00\x01n\x00\x00\x00'
seed "$stun_seeds" data_ind '\x00\x17\x00\x14\x21\x12\xa4\x42\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x12\x00\x08\x00\x01\xa1\x47\xe1\x12\xa6\x43\x00\x13\x00\x03abc\x00'
seed "$stun_seeds" channel '\x40\x00\x00\x05hello\x00\x00\x00'
seed "$dns_seeds" query '\x42\x42\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03Pi5\x04dorv\x07example\x00\x00\x01\x00\x01'
seed "$dns_seeds" opt '\x00\x09\x11\x30\x00\x01\x00\x00\x00\x00\x00\x01\x03pi5\x04dorv\x07example\x00\x00\x1c\x00\x01\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00'
seed "$dns_seeds" answer '\x00\x01\x85\x83\x00\x01\x00\x01\x00\x01\x00\x00\x02ab\x01c\x00\x00\x01\x00\x01\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x00\x00\x01\xc0\x0f\x00\x06\x00\x01\x00\x00\x00\x05\x00\x1b\x02ns\xc0\x0f\xc0\x0c\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\x04\x00\x00\x00\x05'

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run() {  # run TARGET SEEDS
  local work="$dir/fuzz-corpus/$1"
  mkdir -p "$work"
  echo "== fuzzing $1 for ${seconds} s"
  (cd "$dir" && "./$2" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 "fuzz-corpus/$1" "${3#$dir/}" 2>&1 | tail -n 12)
  return "${PIPESTATUS[0]}"
}
run json common/fuzz_json "$json_seeds"
run control protocol/fuzz_control "$control_seeds"
run signed protocol/fuzz_signed "$signed_seeds"
run metadata update/fuzz_metadata "$metadata_seeds"
run e2e turn/fuzz_e2e "$e2e_seeds"
run udp_channel turn/fuzz_udp_channel "$udp_seeds"
run cli_text cli/fuzz_cli_text "$cli_seeds"
run socks cli/fuzz_socks "$socks_seeds"
run stun turn/fuzz_stun "$stun_seeds"
run dns net/fuzz_dns "$dns_seeds"
echo "== fuzzing done"
