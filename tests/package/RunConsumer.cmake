# cmake -P script: installs the build into a scratch prefix other than the
# configured one, moves the installed tree elsewhere (an installed package
# must not know where it was put), then builds a consumer against it and
# runs it.
#   KIND=find_package  the CMake consumer project, with component HostKit;
#                      and every installed program runs its --help
#   KIND=pkg_config    main.cpp compiled with pkg-config's flags only
file(REMOVE_RECURSE ${WORK_DIR})
set(staged ${WORK_DIR}/staged)
set(prefix ${WORK_DIR}/moved)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGV}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_output pattern)
  if(NOT last_output MATCHES "${pattern}")
    message(FATAL_ERROR "expected \"${pattern}\", the program printed: ${last_output}")
  endif()
endfunction()

if(staged STREQUAL CONFIGURED_PREFIX)
  message(FATAL_ERROR "the scratch prefix is the configured one")
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staged})
file(RENAME ${staged} ${prefix})
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")

if(KIND STREQUAL "find_package")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  run(${WORK_DIR}/build/consumer)
  # The consumer asked for C++14; the package's targets must have raised it.
  expect_output("consumer: ok .*C\\+\\+ 201703")
  run(${WORK_DIR}/build/hostkit_consumer)
  expect_output("hostkit consumer: ok")
  # The installed programs must find the moved libraries too.
  file(GLOB programs ${prefix}/bin/*)
  foreach(program IN LISTS programs)
    run(${program} --help)
  endforeach()
elseif(KIND STREQUAL "pkg_config")
  file(GLOB pc_dir ${prefix}/lib*/pkgconfig ${prefix}/lib*/*/pkgconfig)
  if(NOT pc_dir)
    message(FATAL_ERROR "no pkgconfig folder installed under ${prefix}")
  endif()
  # Only the moved tree may be searched: neither the system's folders nor
  # a PKG_CONFIG_PATH from the caller's environment.
  set(pkg_config ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH
    PKG_CONFIG_LIBDIR=${pc_dir} ${PKG_CONFIG})
  run(${pkg_config} --cflags --libs halvex-live-media-service)
  separate_arguments(pc_flags UNIX_COMMAND "${last_output}")
  run(${pkg_config} --variable=libdir halvex-live-media-service)
  string(STRIP "${last_output}" libdir)
  if(NOT EXISTS ${libdir}/libHalvex-Platform-LiveMediaService.so)
    message(FATAL_ERROR "pkg-config's libdir ${libdir} does not hold the library")
  endif()
  run(${CXX_COMPILER} ${cxx_flags} -std=c++17 ${SOURCE_DIR}/main.cpp
    ${pc_flags} ${linker_flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/consumer)
  run(${WORK_DIR}/consumer)
  expect_output("consumer: ok")
else()
  message(FATAL_ERROR "unknown KIND ${KIND}")
endif()
message(STATUS "${KIND} consumer built and ran against ${prefix}")
