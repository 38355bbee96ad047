# Configures the project in a scratch folder as if node were missing: the configure step must stop and
# name the install script, unless QUORVANE_ALLOW_BARE_PAGE is on.
# Usage: cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P configure_without_npm_packages.cmake

function(configure_once build_dir result_var output_var)
  file(REMOVE_RECURSE ${build_dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build_dir} -G ${GENERATOR}
            -DNODE_EXECUTABLE=${WORK_DIR}/no-such-node -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF
            ${ARGN}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

configure_once(${WORK_DIR}/refused result output)
if(result EQUAL 0)
  message(FATAL_ERROR "configuring without node succeeded:\n${output}")
endif()
string(FIND "${output}" "scripts/install-deps.sh" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the configure error does not name scripts/install-deps.sh:\n${output}")
endif()

configure_once(${WORK_DIR}/allowed result output -DQUORVANE_ALLOW_BARE_PAGE=ON)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring with QUORVANE_ALLOW_BARE_PAGE=ON failed:\n${output}")
endif()
string(FIND "${output}" "scripts/install-deps.sh" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the configure warning does not name scripts/install-deps.sh:\n${output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
