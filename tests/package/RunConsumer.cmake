# cmake -P script: install, configure a consumer against the install (with
# the HostKit component), build it, run it, and check the pkg-config file.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGV}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
# The consumer asks for C++14; the package's targets must have raised it.
if(NOT last_output MATCHES "consumer: ok .*C\\+\\+ 201703")
  message(FATAL_ERROR "consumer printed: ${last_output}")
endif()
run(${WORK_DIR}/build/hostkit_consumer)
if(NOT last_output MATCHES "hostkit consumer: ok")
  message(FATAL_ERROR "hostkit consumer printed: ${last_output}")
endif()

# The pkg-config file must name the installed libraries.
file(GLOB pc_file ${prefix}/lib*/pkgconfig/halvex-live-media-service.pc)
if(NOT pc_file)
  message(FATAL_ERROR "no pkg-config file installed under ${prefix}")
endif()
file(READ ${pc_file} pc)
if(NOT pc MATCHES "-lHalvex-Platform-LiveMediaService")
  message(FATAL_ERROR "pkg-config file lacks the library: ${pc}")
endif()
message(STATUS "consumer built and ran against ${prefix}")
