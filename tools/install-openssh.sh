#!/usr/bin/env bash
# Installs OpenSSH's client and server when either is missing:
# the real-login tests start their own sshd on 127.0.0.1 and log in to it
# with ssh.  The package starts no service in a container; the tests start
# the one they need.  Needs root (or a user that may run apt-get).
set -euo pipefail

if command -v ssh >/dev/null 2>&1 && command -v ssh-keygen >/dev/null 2>&1 &&
   { [ -x /usr/sbin/sshd ] || command -v sshd >/dev/null 2>&1; }; then
    exit 0
fi
"$(dirname "${BASH_SOURCE[0]}")/apt-install.sh" openssh-client openssh-server
