# Install layout and the Debian package. The executables' own install rules live with them
# (cli/, qt/); the reference service gets its rule here when its folder has none.
include(GNUInstallDirs)

if(TARGET zelserver)
  # The service is its own component and its own package (zelserver), with its systemd unit, its
  # system user, its manual page and its documentation in share/doc/zelserver.
  set(ZEL_SERVER_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/zelserver)
  install(TARGETS zelserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zelserver)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/help/default.html
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zeltoken/help COMPONENT zelserver)
  # The unit names the installed paths, so it is written at install time, under the prefix of
  # that install (a package's /usr, or the prefix given to cmake --install).
  set(ZEL_DEPLOY ${PROJECT_SOURCE_DIR}/server/deploy)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(CMAKE_INSTALL_FULL_BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
    set(CMAKE_INSTALL_FULL_DOCDIR \"\${prefix}/${ZEL_SERVER_DOCDIR}\")
    set(CMAKE_INSTALL_FULL_DATADIR \"\${prefix}/${CMAKE_INSTALL_DATADIR}\")
    if(prefix STREQUAL \"/usr\")
      set(CMAKE_INSTALL_FULL_SYSCONFDIR /etc)
    else()
      set(CMAKE_INSTALL_FULL_SYSCONFDIR \"\${prefix}/etc\")
    endif()
    configure_file(${ZEL_DEPLOY}/zelserver.service.in
                   ${CMAKE_BINARY_DIR}/deploy/zelserver.service @ONLY)
    configure_file(${ZEL_DEPLOY}/settings.ini.in
                   ${CMAKE_BINARY_DIR}/deploy/zelserver-settings.ini @ONLY)
  " COMPONENT zelserver)
  install(FILES ${CMAKE_BINARY_DIR}/deploy/zelserver.service
          DESTINATION lib/systemd/system COMPONENT zelserver)
  # The user the unit runs as and the operator's commands run as (runuser -u zelserver), made by
  # the package's postinst with systemd-sysusers.
  install(FILES ${ZEL_DEPLOY}/sysusers-zelserver.conf DESTINATION lib/sysusers.d
          RENAME zelserver.conf COMPONENT zelserver)
  install(FILES ${CMAKE_BINARY_DIR}/deploy/zelserver-settings.ini ${ZEL_DEPLOY}/haproxy.cfg
          DESTINATION ${ZEL_SERVER_DOCDIR}/examples COMPONENT zelserver)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/zelserver.md DESTINATION ${ZEL_SERVER_DOCDIR}
          COMPONENT zelserver)
  configure_file(${PROJECT_SOURCE_DIR}/resources/man/zelserver.8
                 ${PROJECT_BINARY_DIR}/man/zelserver.8 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/zelserver.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
          COMPONENT zelserver)
  # The FreeRADIUS site for VPNs (docs/logins.md): the files to copy into /etc/freeradius/3.0,
  # and run.sh, which runs them from a private folder.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/contrib/freeradius/
          DESTINATION ${ZEL_SERVER_DOCDIR}/examples/freeradius COMPONENT zelserver
          PATTERN run.sh EXCLUDE)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/freeradius/run.sh
          DESTINATION ${ZEL_SERVER_DOCDIR}/examples/freeradius COMPONENT zelserver)
endif()
if(TARGET pam_zeltoken)
  # The PAM module is its own component and package (libpam-zeltoken): the module (pam/ installs
  # it into the multiarch security folder), a pam-auth-update profile that is off until chosen,
  # its manual page and docs/logins.md.
  install(FILES ${PROJECT_SOURCE_DIR}/pam/deploy/pam-configs-zeltoken
          DESTINATION ${CMAKE_INSTALL_DATADIR}/pam-configs RENAME zeltoken COMPONENT pam)
  configure_file(${PROJECT_SOURCE_DIR}/resources/man/pam_zeltoken.8
                 ${PROJECT_BINARY_DIR}/man/pam_zeltoken.8 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/pam_zeltoken.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
          COMPONENT pam)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/logins.md
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libpam-zeltoken COMPONENT pam)
endif()
# docs/zelserver.md goes with the service's own package only: two packages holding one path
# cannot both be installed.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

# Manual pages (with the version put in) and the bash completion of the command line.
configure_file(${PROJECT_SOURCE_DIR}/resources/man/zeltoken.1 ${PROJECT_BINARY_DIR}/man/zeltoken.1
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/zeltoken.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(ZEL_BUILD_GUI)
  configure_file(${PROJECT_SOURCE_DIR}/resources/man/zeltoken-gui.1
                 ${PROJECT_BINARY_DIR}/man/zeltoken-gui.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/zeltoken-gui.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/resources/completion/zeltoken
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(CPACK_PACKAGE_NAME zeltoken)
set(CPACK_PACKAGE_VENDOR "zeltoken")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with its own summary line. CPack puts
# CPACK_PACKAGE_DESCRIPTION_SUMMARY before every package's description (all three would show the
# client's) unless it is CPack's own default, so it is left at that default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "zeltoken maintainers <zeltoken@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${PROJECT_DESCRIPTION}\nA six-digit code every 60 seconds, bound to a phone number through the service's HTTP API: the desktop app zeltoken-gui, the command line zeltoken and the reference service zelserver.")
# The shared libraries are found by dpkg-shlibdeps; what it cannot see (the web engine plugin is
# loaded at run time, the fonts are data) is listed here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6webenginewidgets6 (>= 6.4), fonts-noto-cjk, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session, gnome-keyring")
# One package per component: zeltoken (the app and the command line), zelserver and
# libpam-zeltoken.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME zeltoken)
set(CPACK_DEBIAN_ZELSERVER_PACKAGE_NAME zelserver)
set(CPACK_DEBIAN_ZELSERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_ZELSERVER_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_ZELSERVER_PACKAGE_RECOMMENDS "postgresql, haproxy")
set(CPACK_DEBIAN_ZELSERVER_PACKAGE_SUGGESTS "freeradius, freeradius-rest")
# postinst makes the user zelserver and its /var/lib/zelserver.
configure_file(${PROJECT_SOURCE_DIR}/server/deploy/postinst
               ${PROJECT_BINARY_DIR}/deploy/debian-zelserver/postinst COPYONLY)
set(CPACK_DEBIAN_ZELSERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deploy/debian-zelserver/postinst)
set(CPACK_DEBIAN_ZELSERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ZELSERVER_DESCRIPTION
    "Reference service that binds and verifies zeltoken tokens\nThe reference service of zeltoken: binds tokens to phone numbers, sends verification codes and verifies the codes for the service's own logins; SQLite or PostgreSQL storage, a hardened systemd unit.")
set(CPACK_DEBIAN_PAM_PACKAGE_NAME libpam-zeltoken)
set(CPACK_DEBIAN_PAM_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PAM_PACKAGE_DEPENDS "libpam-runtime")
set(CPACK_DEBIAN_PAM_PACKAGE_RECOMMENDS "ca-certificates")  # an https service's authorities
set(CPACK_DEBIAN_PAM_DESCRIPTION
    "PAM module that asks zelserver for a zeltoken code\nPAM module pam_zeltoken.so: SSH, sudo and other PAM logins take the six-digit code of a zeltoken token, checked by zelserver (POST /v2/Verify). A pam-auth-update profile is included, not enabled by default.")
include(CPack)
