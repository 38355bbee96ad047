# Installation of the desktop program and its Debian package.
#
# cmake --install puts the program, its desktop entry, its icon and its AppStream metainfo in their XDG
# places under the prefix; cpack -G DEB packs the same tree (under /usr). The entry, the icon and the
# metainfo are named after the program's application id, so desktops match the running window to them.
# Included from the top CMakeLists.txt once the program target exists.

include(GNUInstallDirs)

# The application id and product name are those of the shell (one place to change them).
set(QUORVANE_SHELL_HEADER ${PROJECT_SOURCE_DIR}/alert-monitor-gui/app/shell/shell.hpp)
file(STRINGS ${QUORVANE_SHELL_HEADER} QUORVANE_SHELL_NAMES REGEX "k(ApplicationId|ProductName) = \"")
string(REGEX MATCH "kApplicationId = \"([^\"]+)\"" _ "${QUORVANE_SHELL_NAMES}")
set(QUORVANE_APP_ID "${CMAKE_MATCH_1}")
string(REGEX MATCH "kProductName = \"([^\"]+)\"" _ "${QUORVANE_SHELL_NAMES}")
set(QUORVANE_PRODUCT_NAME "${CMAKE_MATCH_1}")
if(NOT QUORVANE_APP_ID OR NOT QUORVANE_PRODUCT_NAME)
  message(FATAL_ERROR "kApplicationId or kProductName not found in ${QUORVANE_SHELL_HEADER}")
endif()

# The program is not published under an open licence (package.json: UNLICENSED).
set(QUORVANE_PROJECT_LICENSE "LicenseRef-proprietary")
# Date of the release named by the project version; move it with the version.
set(QUORVANE_RELEASE_DATE "2026-12-16")

set(QUORVANE_DATA_DIR ${PROJECT_SOURCE_DIR}/data)
set(QUORVANE_DESKTOP_FILE ${PROJECT_BINARY_DIR}/data/${QUORVANE_APP_ID}.desktop)
set(QUORVANE_METAINFO_FILE ${PROJECT_BINARY_DIR}/data/${QUORVANE_APP_ID}.metainfo.xml)
configure_file(${QUORVANE_DATA_DIR}/monitor.desktop.in ${QUORVANE_DESKTOP_FILE} @ONLY)
configure_file(${QUORVANE_DATA_DIR}/monitor.metainfo.xml.in ${QUORVANE_METAINFO_FILE} @ONLY)

install(TARGETS quorvane-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QUORVANE_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${QUORVANE_DATA_DIR}/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${QUORVANE_APP_ID}.svg)
install(FILES ${QUORVANE_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The Debian package. Library dependencies come from dpkg-shlibdeps; the others are services and plug-ins
# that the program uses at run time without linking them: the Secret Service that keeps the API key, the
# GStreamer plug-ins that play the alert sounds in the web view, the icon theme the icon goes into and the
# SVG loader that draws the window's icon.
set(QUORVANE_PACKAGE_MAINTAINER "quorvane Monitor developers <monitor@quorvane.com>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-monitor)
set(CPACK_PACKAGE_VENDOR quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop monitor of live stock-market alerts")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Shows a live stream of stock-market alerts from an alert server in a sortable, filterable table, "
       "with the server's news and chart-pattern alerts, alert sounds and a dossier for each symbol.")
set(CPACK_PACKAGE_FILE_NAME "quorvane-monitor")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gnome-keyring | org.freedesktop.secrets, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, hicolor-icon-theme, librsvg2-common")
# A test build lets WebDriver take over the web view: such a program is never packed.
if(QUORVANE_TEST_BUILD)
  set(QUORVANE_TEST_BUILD_TEXT ON)
else()
  set(QUORVANE_TEST_BUILD_TEXT OFF)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/PackagingChecks.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT
     "if(\"@QUORVANE_TEST_BUILD_TEXT@\" STREQUAL \"ON\")
  message(FATAL_ERROR \"this is a test build (QUORVANE_TEST_BUILD=ON, web view automation compiled in): pack \"
                      \"a build configured without it\")
endif()
" @ONLY)
include(CPack)

# What the checks of an installed tree (tests/install, scripts/check-deb.sh) expect to find.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/install-check.env CONTENT
     "APP_ID='@QUORVANE_APP_ID@'\nPRODUCT_NAME='@QUORVANE_PRODUCT_NAME@'\nVERSION='@PROJECT_VERSION@'\nTEST_BUILD=@QUORVANE_TEST_BUILD_TEXT@\n"
     @ONLY)
if(QUORVANE_BUILD_TESTS)
  add_test(NAME install_tree COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/test_install.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(install_tree PROPERTIES TIMEOUT 300)
endif()
