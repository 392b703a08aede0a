# Runs livemedia-demo and checks how it ends.
#   PROGRAM        the demo's path
#   ARGS           its arguments, separated by '|'
#   EXPECTED_EXIT  the exit status it must end with
#   STDERR_REGEX   optional: a pattern its error output must match
#   STDOUT_REGEX   optional: a pattern its output must match
#   EMPTY_STDOUT   optional: it must print nothing on its output (no run)
#   JSON_FILE      optional: a --json file that must say every check held
string(REPLACE "|" ";" arguments "${ARGS}")
if(JSON_FILE)
  file(REMOVE "${JSON_FILE}")
endif()
execute_process(COMMAND "${PROGRAM}" ${arguments}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
if(NOT "${status}" STREQUAL "${EXPECTED_EXIT}")
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECTED_EXIT}\n"
    "stdout:\n${output}\nstderr:\n${errors}")
endif()
if(STDERR_REGEX AND NOT errors MATCHES "${STDERR_REGEX}")
  message(FATAL_ERROR "stderr does not match '${STDERR_REGEX}':\n${errors}")
endif()
if(STDOUT_REGEX AND NOT output MATCHES "${STDOUT_REGEX}")
  message(FATAL_ERROR "stdout does not match '${STDOUT_REGEX}':\n${output}")
endif()
if(EMPTY_STDOUT AND NOT output STREQUAL "")
  message(FATAL_ERROR "printed output, so it ran:\n${output}")
endif()
if(JSON_FILE)
  if(NOT EXISTS "${JSON_FILE}")
    message(FATAL_ERROR "no JSON summary at ${JSON_FILE}")
  endif()
  file(READ "${JSON_FILE}" json)
  string(JSON ok GET "${json}" ok)
  string(JSON lost GET "${json}" video lost)
  string(JSON spliceErrors GET "${json}" joiners splice_errors)
  if(NOT ok OR NOT lost EQUAL 0 OR NOT spliceErrors EQUAL 0)
    message(FATAL_ERROR "the JSON summary reports a failure:\n${json}")
  endif()
endif()
message(STATUS "${output}")
