# The Debian package: `cmake --build build --target package` writes
# velmora_<version>_amd64.deb with the application, velmora-messages, velmora-ptp-delete,
# velmora-heic-preview, the page, the desktop entry and its icon, and the copyright and
# changelog under share/doc/velmora. The simulated iPhone,
# tests and benchmarks stay out.

# The package version is the application's own (common.h); the two must agree.
file(STRINGS ${PROJECT_SOURCE_DIR}/velmora/common.h app_version_line REGEX "APP_VERSION = \"")
string(REGEX REPLACE ".*APP_VERSION = \"([^\"]+)\".*" "\\1" app_version "${app_version_line}")
if(NOT app_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The project version ${PROJECT_VERSION} differs from APP_VERSION ${app_version} in velmora/common.h")
endif()

if(TARGET velmora)
  install(TARGETS velmora RUNTIME DESTINATION bin)
endif()
if(TARGET velmora-messages)
  install(TARGETS velmora-messages RUNTIME DESTINATION bin)
endif()
# The deletion channel ("Free up the iPhone"), started from the program's own folder.
if(TARGET velmora-ptp-delete)
  install(TARGETS velmora-ptp-delete RUNTIME DESTINATION bin)
endif()
# Found beside the program that exports messages (velmora or velmora-messages).
if(TARGET velmora-heic-preview)
  install(TARGETS velmora-heic-preview RUNTIME DESTINATION bin)
endif()
# The page sits at <prefix>/share/velmora/ui, where the program looks beside ../share.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/velmora/ui/ DESTINATION share/velmora/ui)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/velmora.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/velmora/ui/icon.svg DESTINATION share/icons/hicolor/scalable/apps
  RENAME velmora.svg)

# /usr/share/doc/velmora, as every Debian package has it: the copyright file and the
# changelog, compressed without a time stamp so that builds stay reproducible.
set(changelog_source ${PROJECT_SOURCE_DIR}/packaging/linux/changelog)
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${changelog_source} ${changelog_gz}
  DEPENDS ${changelog_source} VERBATIM)
add_custom_target(velmora_doc ALL DEPENDS ${changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/copyright ${changelog_gz} DESTINATION share/doc/velmora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <maintainers@velmora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Back up an iPhone to this computer")
set(CPACK_PACKAGE_DESCRIPTION "Velmora copies an iPhone's camera roll over USB, incrementally and resumably,
exports its messages from a device backup, and checks everything it needs before it starts.
The whole interface is one local web page in a desktop window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Libraries (libimobiledevice, WebKitGTK, libcurl, ...) are found by dpkg-shlibdeps;
# the device service, the desktop hand-offs and the update hand-off are programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "usbmuxd, xdg-utils, pkexec | policykit-1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libimobiledevice-utils")
include(CPack)
