# Installation beyond the executables (desktop entry, icons, manual pages, the board
# server's service files) and the Debian packages made by CPack:
#
#   kelvane        the tray application and kelvane-cli           (install component "app")
#   kelvane-board  the board server with its systemd unit         (install component "board")
#
# scripts/package.sh makes both with `cpack -G DEB` from one configured build; see there.
include(GNUInstallDirs)

# Who replaces the installed application with a newer one: the application itself (a
# signed download over its own prefix folder) or the system's package manager (the
# application then never downloads anything).
set(KELVANE_UPDATER "self" CACHE STRING "Who updates the installed application: self or package-manager")
set_property(CACHE KELVANE_UPDATER PROPERTY STRINGS self package-manager)
if(NOT KELVANE_UPDATER MATCHES "^(self|package-manager)$")
  message(FATAL_ERROR "KELVANE_UPDATER must be self or package-manager, not '${KELVANE_UPDATER}'")
endif()

set(KELVANE_APP_ID com.tallowmere.kelvane)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KELVANE_DECLARATIONS})
file(READ ${KELVANE_DECLARATIONS} declarations_text)
string(JSON KELVANE_PACKAGE_VERSION GET "${declarations_text}" version)

# --- application menu entry and icon -----------------------------------------------------
# Inside the standard prefixes the icon theme finds the icon by its name; anywhere else
# (a prefix of its own such as /opt/kelvane) the entry names the largest file.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
  set(KELVANE_DESKTOP_ICON ${KELVANE_APP_ID})
else()
  set(KELVANE_DESKTOP_ICON ${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor/512x512/apps/${KELVANE_APP_ID}.png)
endif()
# The entry names the installed executable by its full path, so that a prefix of its own
# (where updates can replace it) needs nothing on PATH.
configure_file(${PROJECT_SOURCE_DIR}/desktop/${KELVANE_APP_ID}.desktop.in
               ${PROJECT_BINARY_DIR}/packaging/${KELVANE_APP_ID}.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${KELVANE_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)

# The application icon at the sizes icons/tray_icons.py draws it.
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${KELVANE_APP_ID}.png COMPONENT app)
endforeach()

# --- manual pages (compressed, as Debian installs them) ------------------------------------
find_program(KELVANE_GZIP gzip REQUIRED)
set(man_pages kelvane.1:app kelvane-cli.1:app kelvane-board.1:board)
set(man_outputs)
foreach(entry ${man_pages})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 page)
  list(GET entry 1 component)
  set(out ${PROJECT_BINARY_DIR}/packaging/man/${page})
  add_custom_command(
    OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/man/${page} ${out}
    COMMAND ${KELVANE_GZIP} -9nf ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND man_outputs ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()

# --- package documentation: copyright and changelog ------------------------------------
set(CPACK_PACKAGE_CONTACT "kelvane developers <kelvane@tallowmere.com>")
string(TIMESTAMP KELVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(doc_outputs)
foreach(package kelvane kelvane-board)
  set(KELVANE_DEB_PACKAGE ${package})
  set(dir ${PROJECT_BINARY_DIR}/packaging/doc/${package})
  file(READ ${PROJECT_SOURCE_DIR}/packaging/doc/changelog.in changelog)
  string(CONFIGURE "${changelog}" changelog @ONLY)
  file(CONFIGURE OUTPUT ${dir}/changelog CONTENT "${changelog}")
  add_custom_command(
    OUTPUT ${dir}/changelog.gz
    COMMAND ${KELVANE_GZIP} -9nkf ${dir}/changelog
    DEPENDS ${dir}/changelog
    VERBATIM)
  list(APPEND doc_outputs ${dir}/changelog.gz)
  if(package STREQUAL "kelvane")
    set(component app)
  else()
    set(component board)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/doc/copyright ${dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
add_custom_target(kelvane_packaging_files ALL DEPENDS ${man_outputs} ${doc_outputs})

# --- the board server as a system service ---------------------------------------------------
# Only a build for a system package manager installs into /etc and the systemd folders.
if(KELVANE_UPDATER STREQUAL "package-manager")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/kelvane-board.service
                 ${PROJECT_BINARY_DIR}/packaging/kelvane-board.service COPYONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/kelvane-board.service
          DESTINATION lib/systemd/system COMPONENT board)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/kelvane-board.default
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME kelvane-board
          COMPONENT board)
endif()

# --- CPack: one Debian package per component ----------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VERSION ${KELVANE_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "kelvane developers")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://kelvane.tallowmere.com")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/dist)
set(CPACK_STRIP_FILES ON)
if(KELVANE_BOARD)
  set(CPACK_COMPONENTS_ALL app board)
else()
  set(CPACK_COMPONENTS_ALL app)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The extended descriptions below: CPack indents every line after the first by one space.

set(CPACK_DEBIAN_APP_PACKAGE_NAME kelvane)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "git")
set(CPACK_COMPONENT_APP_DESCRIPTION "traffic light in the tray for teammates in one git repository
kelvane shows, in the tray, whether teammates who work in the same git
repository are changing the files you changed. It reports the paths of your
changed files (never their contents) to a shared board server (package
kelvane-board) and shows red, yellow, green or grey. kelvane-cli previews
what would be reported and checks release packages.")

set(CPACK_DEBIAN_BOARD_PACKAGE_NAME kelvane-board)
set(CPACK_DEBIAN_BOARD_PACKAGE_SECTION net)
set(CPACK_COMPONENT_BOARD_DESCRIPTION "board server for kelvane teams
kelvane-board keeps each project's members and the paths they changed,
answers the radar queries of the kelvane tray application, issues invites
and serves a web board. One executable and one SQLite file; it runs as the
systemd service kelvane-board.")
set(CPACK_DEBIAN_BOARD_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_BOARD_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
