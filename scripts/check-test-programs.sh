#!/usr/bin/env bash
# Fails, naming the package, when a program that the tests call is not in
# scripts/test-programs.txt, when its package is not in scripts/install-deps.sh's list, or
# when it is not installed (or the program found in PATH is not that package's). A test that
# finds its program missing would otherwise fail late, or skip, on a fresh machine.
# Usage: scripts/check-test-programs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
table=scripts/test-programs.txt

declare -A package_of=()
while read -r program package _; do
  [[ -z "$program" || "$program" == \#* ]] && continue
  package_of[$program]=$package
done <"$table"

# Programs named literally where the tests start or look them up: RunProgram({"x", ...}),
# RunTool(QStringLiteral("x"), ...), process.start(QStringLiteral("x"), ...),
# findExecutable(QStringLiteral("x")).
mapfile -t called < <(
  grep -rhoE '(RunProgram\(\{|RunTool\(|\.start\(|findExecutable\()(QStringLiteral\()?"[A-Za-z0-9_.+-]+"' \
      tests --include='*.cpp' --include='*.h' |
    sed -E 's/.*"([^"]+)"$/\1/' | sort -u)

status=0
for program in "${called[@]}"; do
  if [[ -z "${package_of[$program]:-}" ]]; then
    echo "error: the tests call '$program', which $table does not list with its package" >&2
    status=1
  fi
done
# The packages install-deps.sh installs: the words of its package list, comments dropped.
installed_list=$(sed -n '/^packages=(/,/^)/p' scripts/install-deps.sh | sed 's/#.*//')
for program in "${!package_of[@]}"; do
  if ! grep -qw -- "${package_of[$program]}" <<<"$installed_list"; then
    echo "error: the tests need '$program' from the Debian package ${package_of[$program]}," \
         "which scripts/install-deps.sh does not install" >&2
    status=1
  fi
  if ! path=$(command -v "$program" 2>/dev/null); then
    echo "error: the tests need '$program' from the Debian package ${package_of[$program]}," \
         "which is not installed (scripts/install-deps.sh installs it)" >&2
    status=1
    continue
  fi
  # The program found must come from that package, not from another one of the same name
  # (moreutils has a 'parallel' too). dpkg -S names a diverted file's diversions first
  # ("diversion by parallel from: ..."); the owner is on the line "package[, ...]: path".
  owners=$( { dpkg -S "$path"; dpkg -S "$(readlink -f "$path")"; } 2>/dev/null |
              grep -v '^diversion by ' | sed -E 's/: .*//; s/, /\n/g; s/:[a-z0-9]+$//' | sort -u || true)
  if ! grep -qxF -- "${package_of[$program]}" <<<"$owners"; then
    echo "error: the tests would run $path for '$program', which is not from the Debian" \
         "package ${package_of[$program]} (owner: $(paste -sd' ' <<<"${owners:-none}"))" >&2
    status=1
  fi
done
exit $status
