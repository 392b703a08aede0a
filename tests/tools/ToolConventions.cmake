# Checks what every host program's command line shares:
#   --version prints "NAME VERSION" and exits 0;
#   --help exits 0, starts with "Usage: NAME", and shows no CLI11 type or
#     validator names;
#   a mistyped option exits 2 with one error line that starts with the
#     program's name and points at --help, never the whole help.
#   PROGRAM  the program's path
#   NAME     its name
#   VERSION  the package version
function(run)
  execute_process(COMMAND "${PROGRAM}" ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  set(status "${status}" PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

run(--version)
if(NOT status EQUAL 0 OR NOT output STREQUAL "${NAME} ${VERSION}\n")
  message(FATAL_ERROR "--version: status ${status}, printed '${output}' '${errors}'")
endif()

run(--help)
if(NOT status EQUAL 0 OR NOT output MATCHES "^Usage: ${NAME} ")
  message(FATAL_ERROR "--help: status ${status}, printed:\n${output}${errors}")
endif()
foreach(noise "UINT" "INT in" "FLOAT" "TEXT" "[Option Group" "REQUIRED" "Excludes")
  string(FIND "${output}" "${noise}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "--help shows CLI11's '${noise}':\n${output}")
  endif()
endforeach()
foreach(flag "--help" "--version")
  string(FIND "${output}" "${flag}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "--help does not list ${flag}:\n${output}")
  endif()
endforeach()

run(--no-such-option)
if(NOT status EQUAL 2)
  message(FATAL_ERROR "a mistyped option: status ${status}, expected 2\n${errors}")
endif()
if(NOT output STREQUAL "" OR errors MATCHES "Usage:")
  message(FATAL_ERROR "a mistyped option printed the help:\n${output}${errors}")
endif()
if(NOT errors MATCHES "^${NAME}: [^\n]*no-such-option[^\n]*\\(see ${NAME} --help\\)\n$")
  message(FATAL_ERROR "not one line with the program's name, the option and "
    "a pointer to --help:\n${errors}")
endif()
