#!/usr/bin/env bash
# Shows skyrig's whole life against a local EC2 emulator (moto's server on
# 127.0.0.1), with no AWS account: the first run creates the key pair, the
# security group, its two rules and the instance; the second finds them all
# and reuses them; `skyrig status` shows them; `skyrig ssh-config` and `skyrig
# ssh --print` show how to log in (with --accept-new, as the emulator's
# console output carries no host keys; nothing connects anywhere);
# `skyrig destroy --yes` removes them and a last `skyrig status` shows that
# nothing is left.  It sets up its
# own virtual environment (.venv-demo), runs in a scratch directory with a
# generated rootkey.csv, and stops the emulator on every way out, Ctrl-C
# included.
#
#   tools/demo.sh
#   SKYRIG_PYTHON=python3.12 tools/demo.sh
#
# Nothing here talks to AWS: boto3 is pointed at the emulator through its own
# AWS_ENDPOINT_URL_EC2 setting, every run is checked to resolve to 127.0.0.1
# before it starts, and the script refuses to start while the environment
# carries AWS credentials or a profile.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${SKYRIG_PYTHON:-python3}
venv=$root/.venv-demo

say() { printf '%s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# --- 1. Refuse when this shell is set up for a real account ---------------
real=()
for name in AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN AWS_SECURITY_TOKEN \
            AWS_PROFILE AWS_DEFAULT_PROFILE AWS_ROLE_ARN AWS_WEB_IDENTITY_TOKEN_FILE \
            AWS_CONTAINER_CREDENTIALS_RELATIVE_URI AWS_CONTAINER_CREDENTIALS_FULL_URI \
            AWS_CONTAINER_AUTHORIZATION_TOKEN; do
    if [ -n "${!name:-}" ]; then real+=("$name"); fi
done
if [ ${#real[@]} -gt 0 ]; then
    {
        say "demo: refusing to start: this environment carries AWS credentials (${real[*]})."
        say "demo: the demo only talks to a local emulator and never needs them; run it from"
        say "demo: a shell without them, for example:"
        say "demo:    $(printf 'env'; printf ' -u %s' "${real[@]}") tools/demo.sh"
    } >&2
    exit 2
fi

# Every command that can reach boto3 runs in this environment: dummy keys,
# no shared config or credentials file (so ~/.aws is never read), no
# instance metadata service and no proxy between us and 127.0.0.1; progress
# lines show as they come, also through a pipe.
child_env=()
while IFS= read -r name; do
    case $name in
        AWS_* | HTTP_PROXY | HTTPS_PROXY | ALL_PROXY | http_proxy | https_proxy | all_proxy)
            child_env+=(-u "$name") ;;
    esac
done < <(compgen -e)
child_env+=(
    AWS_ACCESS_KEY_ID=demo-not-a-real-key
    AWS_SECRET_ACCESS_KEY=demo-not-a-real-secret
    AWS_CONFIG_FILE=/dev/null
    AWS_SHARED_CREDENTIALS_FILE=/dev/null
    AWS_EC2_METADATA_DISABLED=true
    NO_PROXY=127.0.0.1,localhost
    no_proxy=127.0.0.1,localhost
    PYTHONUNBUFFERED=1
)
in_child() { env "${child_env[@]}" "$@"; }

# --- 2. The virtual environment: skyrig and moto's server ------------------
# Reinstalled only when the sources or the package description change.
stamp_of() {
    (cd "$root" && find pyproject.toml CMakeLists.txt src -type f -print0 | LC_ALL=C sort -z |
        xargs -0 cat | cksum)
    "$1" -c 'import sys; print(sys.version)'
}
version_of() { "$1" -c 'import sys; print(sys.version)' 2>/dev/null; }
if [ ! -x "$venv/bin/python" ] || [ "$(version_of "$venv/bin/python")" != "$(version_of "$python")" ]; then
    say "== Creating the virtual environment $venv"
    "$python" -m venv --clear "$venv"
fi
stamp=$(stamp_of "$venv/bin/python")
if [ "$(cat "$venv/.skyrig-demo-stamp" 2>/dev/null)" != "$stamp" ]; then
    say "== Installing skyrig with its local emulator (pip install '.[local]')"
    rm -f "$venv/.skyrig-demo-stamp"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$root[local]"
    printf '%s\n' "$stamp" >"$venv/.skyrig-demo-stamp"
fi
[ -x "$venv/bin/skyrig" ] || fail "the console command $venv/bin/skyrig is missing"

# --- 3. Scratch directory, emulator, and clean-up on every way out ---------
work=$(mktemp -d "${TMPDIR:-/tmp}/skyrig-demo.XXXXXX")
server_pid=
cleanup() {
    status=$?
    trap - EXIT INT TERM HUP
    if [ -n "$server_pid" ]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        say "== Emulator stopped"
    fi
    rm -f "$work/url"
    exit "$status"
}
trap cleanup EXIT
# Ctrl-C reaches the whole foreground group.  The skyrig command in progress
# reports it and exits 130, and step() below ends the demo on that status; the
# trap covers an interrupt that comes between commands.  Neither depends on
# whether bash itself sees the signal before the command's status.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The emulator ignores Ctrl-C and stops on SIGTERM, or when this script goes
# away without saying so: the command in progress stops first, then the EXIT
# trap stops the server.
in_child "$venv/bin/python" "$root/tools/moto_server.py" --url-file "$work/url" \
    </dev/null >/dev/null &
server_pid=$!
for _ in $(seq 1 300); do
    [ -s "$work/url" ] && break
    kill -0 "$server_pid" 2>/dev/null || { server_pid=; fail "the emulator did not start"; }
    sleep 0.1
done
[ -s "$work/url" ] || fail "the emulator did not start within 30 seconds"
endpoint=$(cat "$work/url")
case $endpoint in
    http://127.0.0.1:[0-9]*) ;;
    *) fail "the emulator reported an unexpected address: $endpoint" ;;
esac
child_env+=(AWS_ENDPOINT_URL_EC2="$endpoint")
say "== EC2 emulator (moto) listening on $endpoint"

# boto3 must send EC2 requests to the emulator and nowhere else; an SDK too
# old to know AWS_ENDPOINT_URL_EC2 would go to AWS instead, so check first.
resolved=$(cd "$work" && in_child "$venv/bin/python" -c '
import boto3
session = boto3.Session(aws_access_key_id="x", aws_secret_access_key="y")
print(session.resource("ec2", region_name="eu-central-1").meta.client.meta.endpoint_url)
')
[ "$resolved" = "$endpoint" ] ||
    fail "boto3 would send EC2 requests to $resolved, not to $endpoint; refusing to run"

cat >"$work/rootkey.csv" <<'KEYS'
AWSAccessKeyId=AKIADEMONOTAREALKEY0
AWSSecretKey=demo/not/a/real/secret/key/0000000000000
KEYS
say "== Working directory $work (rootkey.csv holds dummy keys)"

# One step of the demo: a heading, then the skyrig command in the working
# directory.  A failed command ends the demo with its status: 130 when it was
# interrupted (the command's own exit status, or 128 + SIGINT from bash when
# the signal came before Python took it over).
step() {
    local heading=$1 status=0
    shift
    say
    say "== $heading"
    (cd "$work" && in_child "$venv/bin/skyrig" "$@") || status=$?
    [ "$status" -eq 0 ] || exit "$status"
}

# A file mode in words: 0600 is "read and write for its owner only".
describe_mode() {
    "$venv/bin/python" - "$1" <<'PY'
import sys

mode = int(sys.argv[1], 8)
parts = []
for who, shift in (("owner", 6), ("group", 3), ("others", 0)):
    bits = (mode >> shift) & 7
    rights = [name for name, bit in (("read", 4), ("write", 2), ("execute", 1)) if bits & bit]
    if rights:
        parts.append((who, ", ".join(rights[:-1]) + " and " + rights[-1] if len(rights) > 1
                      else rights[0]))
if not parts:
    print("no access for anyone")
elif [who for who, _ in parts] == ["owner"]:
    print("%s for its owner only" % parts[0][1])
else:
    print("; ".join("%s: %s" % part for part in parts))
PY
}

# --- 4. The whole life: run, run again, status, destroy, status -----------
step "First run: skyrig (a fresh account, so everything is created)"
step "Second run: skyrig (everything is found and reused)"

key_file=$work/norv_tuto_key.pem
[ -f "$key_file" ] || fail "no private key file at $key_file"
mode=$("$venv/bin/python" -c 'import os, stat, sys; print("%04o" % stat.S_IMODE(os.stat(sys.argv[1]).st_mode))' "$key_file")
say
say "== Private key file: $key_file"
say "== Key file mode: $mode ($(describe_mode "$mode"))"

step "skyrig status (what the account holds)" status

# A real instance prints its host keys on its console at first boot, and
# skyrig ssh pins them before it connects.  The emulator's console output
# carries none, so these two trust the key shown at the first login instead
# (--accept-new); without it they would wait for the keys and give up.
step "skyrig ssh-config --accept-new (a block for ~/.ssh/config)" ssh-config --accept-new
step "skyrig ssh --accept-new --print (the ssh command, printed, not run)" ssh --accept-new --print
step "skyrig destroy --yes (remove all three)" destroy --yes
step "skyrig status (nothing is left)" status
say
say "== The working directory is kept; remove it with: rm -r $work"
