#!/usr/bin/env bash
# Runs skyrig's whole job twice against a local EC2 emulator (moto's server
# on 127.0.0.1), with no AWS account: the first run creates the key pair, the
# security group, its two rules and the instance; the second finds them all
# and reuses them.  It sets up its own virtual environment (.venv-demo), runs
# in a scratch directory with a generated rootkey.csv, and stops the emulator
# on every way out, Ctrl-C included.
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
    rm -f "$work/port"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The launcher serves EC2 on 127.0.0.1 on a port the system picks, writes
# that port to a file once it listens, and stops the server on SIGTERM or
# SIGHUP, or when this script goes away without saying so.  Ctrl-C is left to
# the script: the run in progress stops first, then the trap stops the server.
launcher='
import logging, os, signal, sys, threading
from moto.server import ThreadedMotoServer

logging.getLogger("werkzeug").setLevel(logging.ERROR)
stop = threading.Event()
signal.signal(signal.SIGINT, signal.SIG_IGN)
for number in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, lambda *_: stop.set())
parent = os.getppid()
server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
server.start()
try:
    port = server.get_host_and_port()[1]
except AttributeError:  # moto releases before get_host_and_port()
    port = server._server.server_port
with open(sys.argv[1] + ".new", "w") as out:
    out.write("%d\n" % port)
os.replace(sys.argv[1] + ".new", sys.argv[1])
while not stop.wait(0.5) and os.getppid() == parent:
    pass
server.stop()
'
env "${child_env[@]}" "$venv/bin/python" -c "$launcher" "$work/port" </dev/null &
server_pid=$!
for _ in $(seq 1 300); do
    [ -s "$work/port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { server_pid=; fail "the emulator did not start"; }
    sleep 0.1
done
[ -s "$work/port" ] || fail "the emulator did not start within 30 seconds"
endpoint="http://127.0.0.1:$(cat "$work/port")"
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

cat >"$work/rootkey.csv" <<'EOF'
AWSAccessKeyId=AKIADEMONOTAREALKEY0
AWSSecretKey=demo/not/a/real/secret/key/0000000000000
EOF
say "== Working directory $work (rootkey.csv holds dummy keys)"

# --- 4. The main job, twice -------------------------------------------------
say
say "== First run: skyrig (a fresh account, so everything is created)"
(cd "$work" && in_child "$venv/bin/skyrig")
say
say "== Second run: skyrig (everything is found and reused)"
(cd "$work" && in_child "$venv/bin/skyrig")
say

key_file=$work/norv_tuto_key.pem
[ -f "$key_file" ] || fail "no private key file at $key_file"
mode=$("$venv/bin/python" -c 'import os, stat, sys; print("%04o" % stat.S_IMODE(os.stat(sys.argv[1]).st_mode))' "$key_file")
say "== Private key file: $key_file"
say "== Key file mode: $mode (read and write for its owner only)"
say "== The working directory is kept; remove it with: rm -r $work"
