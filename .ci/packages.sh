#!/usr/bin/env bash
# Prints the Debian packages of .ci/packages.txt, one a line.
#   --check-readme   first checks that the README's apt-get command (the
#                    code block after its line `<!-- .ci/packages.txt -->`)
#                    names the same packages, and fails saying which differ
set -euo pipefail
cd "$(dirname "$0")/.."

listed=$(sed -e 's/#.*//' .ci/packages.txt | tr -s ' \t' '\n' | sed '/^$/d')

if [[ "${1:-}" == "--check-readme" ]]; then
  shown=$(awk '
      /^<!-- \.ci\/packages\.txt -->$/ { marked = 1; next }
      marked && /^```/ { if (inside) exit; inside = 1; next }
      inside { print }
    ' README.md |
    sed -e 's/sudo apt-get install//' -e 's/apt-get install//' \
      -e 's/--no-install-recommends//' \
      -e 's/\\//g' | tr -s ' \t' '\n' | sed '/^$/d')
  if [[ -z "$shown" ]]; then
    echo "README.md: no package list after <!-- .ci/packages.txt -->" >&2
    exit 1
  fi
  if ! difference=$(diff <(sort <<< "$listed") <(sort <<< "$shown")); then
    echo "README.md's package list differs from .ci/packages.txt" \
      "(< only in the file, > only in the README):" >&2
    echo "$difference" >&2
    exit 1
  fi
fi
echo "$listed"
