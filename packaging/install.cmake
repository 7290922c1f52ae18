# Installation under a prefix, a Debian package and the systemd unit.
#
#   bin/camserver, bin/camctl
#   lib/<multiarch>/quorin-camera/   the plug-in, the SDK library (the camera
#                                     simulator; the maker's library replaces
#                                     it), the framework and clock libraries
#   share/quorin-camera/web/          the web page
#   share/quorin-camera/examples/     example configuration
#   share/doc/quorin-camera/          documentation
#   bin/camtango                      where Tango is installed
#   lib/systemd/system/camserver.service, camserver@.service, camtango@.service,
#   lib/sysusers.d/quorin-camera.conf
#
# Everything is found relative to the installed camserver (RUNPATH $ORIGIN),
# so a tree installed with DESTDIR runs where it lies.
set(CMAKE_INSTALL_DOCDIR share/doc/quorin-camera)
include(GNUInstallDirs)

set(QCAM_PKG_LIBDIR ${CMAKE_INSTALL_LIBDIR}/quorin-camera)
set(QCAM_PKG_DATADIR ${CMAKE_INSTALL_DATADIR}/quorin-camera)
file(RELATIVE_PATH QCAM_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${QCAM_PKG_LIBDIR})
file(RELATIVE_PATH QCAM_BIN_TO_DATA /${CMAKE_INSTALL_BINDIR} /${QCAM_PKG_DATADIR})

# Where the installed camserver looks, relative to its own directory (the
# build tree's layout, ../lib and the source tree's web/, is the fallback).
target_compile_definitions(camserver PRIVATE
  CAMSERVER_INSTALLED_PLUGIN_DIR="${QCAM_BIN_TO_LIB}"
  CAMSERVER_INSTALLED_WEB_DIR="${QCAM_BIN_TO_DATA}/web")

set(qcam_libs varox_clock varox_host qcamsdk quorin)
set_target_properties(camserver camctl PROPERTIES INSTALL_RPATH "$ORIGIN/${QCAM_BIN_TO_LIB}")
set_target_properties(${qcam_libs} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS camserver camctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# camtango (built where Tango is installed) is camserver with the Tango front end.
if(TARGET camtango)
  target_compile_definitions(camtango PRIVATE
    CAMSERVER_INSTALLED_PLUGIN_DIR="${QCAM_BIN_TO_LIB}"
    CAMSERVER_INSTALLED_WEB_DIR="${QCAM_BIN_TO_DATA}/web")
  set_target_properties(camtango PROPERTIES INSTALL_RPATH "$ORIGIN/${QCAM_BIN_TO_LIB}")
  install(TARGETS camtango RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS ${qcam_libs} LIBRARY DESTINATION ${QCAM_PKG_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION ${QCAM_PKG_DATADIR}/web)
install(FILES ${PROJECT_SOURCE_DIR}/examples/camserver.conf DESTINATION ${QCAM_PKG_DATADIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the installed paths: written at install time, when the
# prefix is known (cmake --install --prefix, cpack).
# camserver@NAME and camtango@NAME are one server per camera, several on a
# host (their headers say how an instance finds its configuration).
set(qcam_units camserver.service camserver@.service)
if(TARGET camtango)
  list(APPEND qcam_units camtango@.service)
endif()
foreach(unit IN LISTS qcam_units)
  install(CODE "
    set(UNIT_IN ${CMAKE_CURRENT_LIST_DIR}/${unit}.in)
    set(UNIT_OUT ${CMAKE_BINARY_DIR}/packaging/${unit})
    set(QCAM_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(QCAM_UNIT_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${QCAM_PKG_DATADIR}\")
    set(QCAM_UNIT_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
    include(${CMAKE_CURRENT_LIST_DIR}/render_unit.cmake)
  ")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${unit} DESTINATION lib/systemd/system)
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/sysusers.conf DESTINATION lib/sysusers.d RENAME quorin-camera.conf)

# cpack -G DEB in the build directory makes quorin-camera_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorin-camera)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "camera server maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Camera server for scientific cameras, with a camera simulator")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/deb/postinst)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
