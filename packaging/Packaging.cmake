# The install layout of the desktop host and its Debian package (CPack).
# `cmake --install` of the "runtime" component gives the per-user tarball's
# tree (bin/ostrel, share/applications, share/icons); the .deb adds the
# Debian documents. scripts/package.sh drives both (make package).
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_packaging "${CMAKE_SOURCE_DIR}/packaging")
set(_generated "${CMAKE_BINARY_DIR}/packaging")

configure_file("${_packaging}/app.desktop.in" "${_generated}/${OSTREL_APP_ID}.desktop" @ONLY)
configure_file("${_packaging}/install.sh.in" "${_generated}/install.sh" @ONLY)
configure_file("${_packaging}/changelog.in" "${_generated}/changelog" @ONLY)
configure_file("${_packaging}/ostrel.1.in" "${_generated}/ostrel.1" @ONLY)
# gzip -n: no name or time stamp, so the package is reproducible.
foreach(_doc changelog ostrel.1)
  execute_process(COMMAND gzip -9nf -k "${_generated}/${_doc}" RESULT_VARIABLE _gzipped)
  if(NOT _gzipped EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${_doc}")
  endif()
endforeach()

install(TARGETS ostrel RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
install(FILES "${_generated}/${OSTREL_APP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT runtime)
install(DIRECTORY "${_packaging}/icons/hicolor" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons"
        COMPONENT runtime FILES_MATCHING PATTERN "*.png" PATTERN "*.svg")
install(FILES "${_generated}/ostrel.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
        COMPONENT runtime)
install(FILES "${_packaging}/copyright" "${_generated}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/ostrel" COMPONENT deb)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ostrel")
set(CPACK_PACKAGE_VERSION "${OSTREL_VERSION}")
set(CPACK_PACKAGE_VENDOR "Ostrel")
set(CPACK_PACKAGE_CONTACT "Ostrel developers <dev@ostrel.app>")
# Debian's synopsis must not start with the package's own name, so it is not
# the product's description ("Ostrel desktop client") word for word.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the Ostrel chat service")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")  # ostrel_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ostrel.app")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Communities with text channels and voice rooms, direct and group\nconversations, friends and calls, in one desktop window.")
# Dependencies from dpkg-shlibdeps; the web engine library's own entry
# brings its helper process (libqt6webenginecore6-bin).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL runtime deb)
include(CPack)
