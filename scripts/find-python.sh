#!/usr/bin/env bash
# Prints the path of a CPython interpreter of version $1 (e.g. 3.13) that can
# create virtual environments. $2, if given, is tried first (a name on PATH or
# a path). Then pythonX.Y on PATH, then pyenv's installed versions (whose
# shims fail for a version that is not selected), then, as root on a system
# whose apt offers pythonX.Y-venv, the Debian packages, installed here.
# Otherwise it says how to install that version and fails.
set -euo pipefail

version=$1
preferred=${2:-}
name="python$version"

# An interpreter that runs, is the version asked for and has venv and pip.
works() {
  [ -n "$1" ] && "$1" -c "
import sys, venv, ensurepip
sys.exit(0 if '%d.%d' % sys.version_info[:2] == '$version' else 1)" >/dev/null 2>&1
}

candidates=()
[ -n "$preferred" ] && candidates+=("$(command -v "$preferred" 2>/dev/null || true)")
candidates+=("$(command -v "$name" 2>/dev/null || true)")
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
# Newest patch release first.
while IFS= read -r exe; do candidates+=("$exe"); done < <(
  ls -d "$pyenv_root"/versions/"$version".*/bin/"$name" 2>/dev/null | sort -rV)
candidates+=("/usr/bin/$name")

for exe in "${candidates[@]}"; do
  if works "$exe"; then echo "$exe"; exit 0; fi
done

packages=("$name" "$name-venv" "$name-dev")
# Whether apt offers the version; its package lists are refreshed once when
# they do not name it (a fresh machine may have none).
apt_offers() {
  apt-cache policy "$name-venv" 2>/dev/null | grep -q 'Candidate: [0-9]'
}
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1 &&
   { apt_offers || { apt-get update -qq >&2 && apt_offers; }; }; then
  echo "Installing CPython $version: ${packages[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}" >&2
  if works "/usr/bin/$name"; then echo "/usr/bin/$name"; exit 0; fi
fi

cat >&2 <<EOF
CPython $version (with venv and pip) was not found. Install it with one of
  pyenv install $version    (built from source; make then finds it in pyenv's versions)
  apt-get install ${packages[*]}    (where the distribution packages it)
and run make again, or name an interpreter: make PYTHON=/path/to/python3.11
PYTHON_NEWEST=/path/to/python3.13 (the oldest and newest supported versions).
EOF
exit 1
