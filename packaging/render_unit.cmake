# Writes a systemd unit from its template with the installed paths:
#   cmake -DUNIT_IN=<template> -DUNIT_OUT=<unit> -DQCAM_UNIT_BINDIR=... -DQCAM_UNIT_DATADIR=...
#         -DQCAM_UNIT_DOCDIR=... -P render_unit.cmake
# install.cmake does the same at install time; the tests render the units with it.
foreach(v UNIT_IN UNIT_OUT QCAM_UNIT_BINDIR QCAM_UNIT_DATADIR QCAM_UNIT_DOCDIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "render_unit.cmake: ${v} is not set")
  endif()
endforeach()
configure_file(${UNIT_IN} ${UNIT_OUT} @ONLY)
