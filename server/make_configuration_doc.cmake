# Writes docs/configuration.md: a preface and the property table that
# `camserver --describe 801` prints.
execute_process(COMMAND ${CAMSERVER} --describe 801
  OUTPUT_VARIABLE table RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "camserver --describe failed: ${err}")
endif()
file(READ ${CMAKE_CURRENT_LIST_DIR}/configuration_preface.md preface)
file(WRITE ${OUT} "${preface}${table}")
