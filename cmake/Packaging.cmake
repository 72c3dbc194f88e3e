# Install layout and the Debian package. The executables' own install rules live with them
# (cli/, qt/); the reference service gets its rule here when its folder has none.
include(GNUInstallDirs)

if(TARGET zelserver)
  install(TARGETS zelserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/resources/help/default.html
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zeltoken/help)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/zelserver.md ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

set(CPACK_PACKAGE_NAME zeltoken)
set(CPACK_PACKAGE_VENDOR "zeltoken")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "zeltoken maintainers <zeltoken@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_PACKAGE_DESCRIPTION
    "A six-digit code every 60 seconds, bound to a phone number through the service's HTTP API: the desktop app zeltoken-gui, the command line zeltoken and the reference service zelserver.")
# The shared libraries are found by dpkg-shlibdeps; what it cannot see (the web engine plugin is
# loaded at run time, the fonts are data) is listed here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6webenginewidgets6 (>= 6.4), fonts-noto-cjk, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session, gnome-keyring")
include(CPack)
