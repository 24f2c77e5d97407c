#!/usr/bin/env bash
# Installs OpenSSH's client and server with apt-get when either is missing:
# the real-login tests start their own sshd on 127.0.0.1 and log in to it
# with ssh.  The package starts no service in a container; the tests start
# the one they need.  Needs root (or a user that may run apt-get).
set -euo pipefail

if command -v ssh >/dev/null 2>&1 && command -v ssh-keygen >/dev/null 2>&1 &&
   { [ -x /usr/sbin/sshd ] || command -v sshd >/dev/null 2>&1; }; then
    exit 0
fi
echo "install-openssh.sh: installing openssh-client and openssh-server" >&2
export DEBIAN_FRONTEND=noninteractive
{ apt-get update -q && apt-get install -y -q openssh-client openssh-server; } >&2
