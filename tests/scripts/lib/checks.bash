# Shared by the script tests (sourced, not run; CTest runs only tests/scripts/*.sh).
# Gives a private $work folder removed at exit, `check NAME COMMAND...`,
# `check_eq NAME GOT WANT`, and `finish`, which prints the closing
# "N passed, M failed" line and fails when anything failed.
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

check() { # name, command...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $name"; fi
}

check_eq() { # name, got, want
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); printf 'FAIL: %s\n  got:  %s\n  want: %s\n' "$1" "$2" "$3"
  fi
}

finish() {
  echo "$(basename "$0" .sh): $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
