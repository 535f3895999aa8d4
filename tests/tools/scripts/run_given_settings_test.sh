#!/usr/bin/env bash
# What scripts/run does with the settings its caller gives in the environment, for the settings
# files it has just written from scripts/dev-env: a setting the file holds takes the given value in
# its own line (one line per name, the others as written), HOSTNAME stays as written, a value with
# a line break is named and not taken, a name the file does not hold is not added, and the file
# keeps its owner-only mode under an open umask; a secret several programs share, given under the
# back end's name, reaches each of them. Also the caller's environment reaches the array as
# scripts/run takes it, odd values whole.
set -euo pipefail
. "$(dirname "$0")/../../../scripts/lib/common.sh"
. "$(dirname "$0")/checks.sh"
set +e

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state=$work/state
ZC_STATE=$state ZC_PORT_BASE=40000 bash "$ZC_ROOT/scripts/dev-env" --uploader >"$work/uploader.env" 2>/dev/null
check "the uploader's settings are written" grep -q '^UPLOADER_STORAGE_TYPE=local$' "$work/uploader.env"
chmod 600 "$work/uploader.env"
printf 'HOSTNAME=localhost\nZARNEXCLOUD_LOG_LEVEL=debug\n# a=b\n' >"$work/dev.env"
chmod 600 "$work/dev.env"
before=$(cat "$work/uploader.env")

# The caller's environment, taken as scripts/run takes it.
declare -A zc_given=()
while IFS= read -r -d '' kv; do zc_given[${kv%%=*}]=${kv#*=}; done < <(
  env -i UPLOADER_STORAGE_TYPE=aws "UPLOADER_MINIO_ENDPOINT=127.0.0.1:9000" "UPLOADER_LOG_LEVEL=a=b c # d" \
    HOSTNAME=box-7f3a ZARNEXCLOUD_LOG_LEVEL=$'info\nZARNEXCLOUD_TYPE=cloud' "UPLOADER_DB_URL=" env -0)
check "odd values come whole" [ "${zc_given[UPLOADER_LOG_LEVEL]}" = "a=b c # d" ]

(umask 000; zc_given_settings "$work/uploader.env")
check "a setting the file holds takes the given value" grep -q -x 'UPLOADER_STORAGE_TYPE=aws' "$work/uploader.env"
check "its line is the only one of its name" [ "$(grep -c '^UPLOADER_STORAGE_TYPE=' "$work/uploader.env")" = 1 ]
check "a value with = and spaces is kept as given" grep -q -x 'UPLOADER_LOG_LEVEL=a=b c # d' "$work/uploader.env"
check "an empty value given is taken too" grep -q -x 'UPLOADER_DB_URL=' "$work/uploader.env"
check "a name the file does not hold is not added" [ "$(grep -c '^UPLOADER_MINIO_ENDPOINT=' "$work/uploader.env")" = 0 ]
check "the other lines stay as written" [ "$(grep -v -e '^UPLOADER_STORAGE_TYPE=' -e '^UPLOADER_LOG_LEVEL=' -e '^UPLOADER_DB_URL=' "$work/uploader.env")" = \
  "$(printf '%s\n' "$before" | grep -v -e '^UPLOADER_STORAGE_TYPE=' -e '^UPLOADER_LOG_LEVEL=' -e '^UPLOADER_DB_URL=')" ]
check "the file stays its owner's alone" [ "$(stat -c %a "$work/uploader.env")" = 600 ]

said=$( (umask 000; zc_given_settings "$work/dev.env") 2>&1)
check "HOSTNAME stays as written" grep -q -x 'HOSTNAME=localhost' "$work/dev.env"
check "a value with a line break is not taken" [ "$(cat "$work/dev.env")" = "$(printf 'HOSTNAME=localhost\nZARNEXCLOUD_LOG_LEVEL=debug\n# a=b')" ]
check "and is named" grep -q "setting ZARNEXCLOUD_LOG_LEVEL of the environment holds a line break" <<<"$said"
check "nothing is left beside the files" [ "$(ls "$work" | sort | tr '\n' ' ')" = "dev.env state uploader.env " ]

# A secret shared by several programs, given under the back end's name, is given to each of them
# unless given for it as well.
ZC_STATE=$state ZC_PORT_BASE=40000 bash "$ZC_ROOT/scripts/dev-env" --uploader >"$work/shared-up.env" 2>/dev/null
ZC_STATE=$state ZC_PORT_BASE=40000 bash "$ZC_ROOT/scripts/dev-env" --zarnexdata >"$work/shared-zd.env" 2>/dev/null
declare -A zc_given=([ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET]=rotated-access [ZARNEXCLOUD_INTERNAL_API_TOKEN]=rotated-internal
  [ZARNEXDATA_UPLOADER_SIGN_SECRET]=its-own)
zc_given_shared_secrets
zc_given_settings "$work/shared-up.env"
zc_given_settings "$work/shared-zd.env"
check "the uploader's sign key follows the back end's access-token secret" \
  grep -q -x 'UPLOADER_REQUESTS_SIGN_SECRET=rotated-access' "$work/shared-up.env"
check "zarnexdata's internal token follows the back end's" grep -q -x 'ZARNEXDATA_INTERNAL_API_TOKEN=rotated-internal' "$work/shared-zd.env"
check "a name given for itself keeps its own value" grep -q -x 'ZARNEXDATA_UPLOADER_SIGN_SECRET=its-own' "$work/shared-zd.env"
rm -f "$work/shared-up.env" "$work/shared-zd.env"

# A port base no server could take its ports from is named before anything is started.
for base in abc 65000 80 1e3; do
  said=$(ZC_PORT_BASE=$base ZC_RUN_PREBUILT=1 ZC_RUN_STATE=$work/run-state timeout 60 bash "$ZC_ROOT/scripts/run" 2>&1 </dev/null)
  status=$?
  check "a port base of \"$base\" stops the run (status 2)" [ "$status" -eq 2 ]
  check "and is named as the servers need it" grep -q -F "ZC_PORT_BASE must be a number from 1024 to 64575, not \"$base\"" <<<"$said"
  check "and nothing is started" [ ! -e "$work/run-state" ]
done

[ $failures -eq 0 ] || { echo "${failures} check(s) failed: ${failed[*]}"; exit 1; }
