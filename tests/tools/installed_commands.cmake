# The extraction commands are installed with the other programs: `cmake --install` of the build
# tree lays out the four executables in bin/ and the panel's shipped files beside the other data,
# and each installed command answers --help with its usage and an unknown option with exit 2.
# Run with -DBUILD_DIR=<build tree> -DPREFIX=<scratch folder>.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()
foreach(shipped share/velbrook/frontend/panel/placeholders/career.svg
                share/velbrook/frontend/panel/placeholders/slot.svg)
  if(NOT EXISTS "${PREFIX}/${shipped}")
    message(FATAL_ERROR "not installed: ${shipped}")
  endif()
endforeach()
foreach(command velbrook-myp-extract velbrook-extract-icons velbrook-extract-mastery
                velbrook-viewer-context)
  set(program "${PREFIX}/bin/${command}")
  if(NOT EXISTS "${program}")
    message(FATAL_ERROR "not installed: bin/${command}")
  endif()
  execute_process(COMMAND "${program}" --help RESULT_VARIABLE code OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT code EQUAL 0 OR NOT out MATCHES "Usage: ${command}")
    message(FATAL_ERROR "${command} --help: exit ${code}\n${out}${err}")
  endif()
  execute_process(COMMAND "${program}" --no-such-option RESULT_VARIABLE code OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT code EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "Usage: ${command}")
    message(FATAL_ERROR "${command} --no-such-option: exit ${code}\n${out}${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
