# cmake -DPROGRAM=VeskRadio -DWORK=dir -P program_directories.cmake
#
# The program run as the README shows, with no directory named: it keeps everything in a
# fresh temporary directory of its own, which is gone after the run; with --documents and
# --prefs it writes there instead.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tmp)
set(clean_env ${CMAKE_COMMAND} -E env --unset=VESK_RADIO_DOCUMENTS_DIR --unset=VESK_SHARED_CACHES_DIR
              --unset=VESK_PREFS_DIR --unset=VESK_STATE_DIR TMPDIR=${WORK}/tmp)

execute_process(COMMAND ${clean_env} ${PROGRAM} --verbose --menu 2
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "VeskRadio failed (${rc}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "== launch")
  message(FATAL_ERROR "VeskRadio printed no launch screen:\n${out}")
endif()
if(NOT err MATCHES "documents and preferences in ${WORK}/tmp/VeskRadio\\.")
  message(FATAL_ERROR "VeskRadio did not name its temporary directory:\n${err}")
endif()
file(GLOB left ${WORK}/tmp/*)
if(left)
  message(FATAL_ERROR "VeskRadio left ${left} behind")
endif()

execute_process(COMMAND ${clean_env} ${PROGRAM} --documents ${WORK}/docs --prefs ${WORK}/prefs --menu 2
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "VeskRadio with directories failed (${rc}):\n${out}\n${err}")
endif()
file(GLOB_RECURSE written ${WORK}/prefs/* ${WORK}/docs/*)
if(NOT written)
  message(FATAL_ERROR "VeskRadio wrote nothing into the directories it was given")
endif()
