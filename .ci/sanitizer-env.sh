# Sourced by the CI scripts that run sanitized binaries themselves rather
# than through ctest. The sanitizer options live in one place, the test
# presets of CMakePresets.json (asan, tsan, fuzz); this reads them from
# there, so that a script cannot run with other options than
# `ctest --preset` does.
#
#   use_test_preset_environment <test preset>
#       exports the environment that test preset gives its tests

use_test_preset_environment() {
  local lines line
  lines=$(cmake -DPRESET="$1" \
    -P "$(dirname "${BASH_SOURCE[0]}")/PresetEnvironment.cmake") || return 1
  while IFS= read -r line; do
    export "${line?}"
  done <<< "$lines"
}
