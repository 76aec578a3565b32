# The install tree and the Debian package.
#
# `cmake --install` lays the application out as the build tree is laid out:
# one folder of its own under the prefix (SYLVARIN_INSTALL_APPDIR) holding
# bin/ (the program and every helper it runs) and Resources/ (fonts, symbols,
# sounds, the agent program), so that the program finds its resources and
# helpers from its own location, and that folder is the application's root
# that workspaces must stay clear of. Around it: a launcher bin/sylvarin (a
# link into that folder), the desktop entry, the icon in the hicolor theme
# and the AppStream metadata. `cpack -G DEB` packages the same tree.
include(GNUInstallDirs)

# The reverse-DNS id of the desktop entry, the icon and the metadata; the
# program names its windows after it (setDesktopFileName).
set(SYLVARIN_APP_ID "com.nuvrel.Sylvarin")
set(SYLVARIN_INSTALL_APPDIR "${CMAKE_INSTALL_LIBDIR}/sylvarin")

# The helper programs installed beside the application. A helper's
# CMakeLists names its executable targets here (sylvarin_helper_programs)
# and any program file built without a target (sylvarin_helper_files).
function(sylvarin_helper_programs)
  set_property(GLOBAL APPEND PROPERTY SYLVARIN_HELPER_PROGRAMS ${ARGN})
endfunction()
function(sylvarin_helper_files)
  set_property(GLOBAL APPEND PROPERTY SYLVARIN_HELPER_FILES ${ARGN})
endfunction()

# The application's icon: the brand mark's round seal, cut square out of
# Resources/sylvarin.svg (the word mark lies outside the new view box). Also
# in Resources/, for the window when the theme does not have it.
set(_brand ${CMAKE_SOURCE_DIR}/Resources/sylvarin.svg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_brand})
file(READ ${_brand} _icon)
string(REPLACE "width=\"162\" height=\"58\" viewBox=\"0 0 162 58\"" "width=\"46\" height=\"46\" viewBox=\"2 6 46 46\""
       _square "${_icon}")
if(_square STREQUAL _icon)
  message(FATAL_ERROR "Resources/sylvarin.svg: its view box changed; update the icon's cut in cmake/Install.cmake")
endif()
set(SYLVARIN_APP_ICON ${SYLVARIN_RESOURCES_DIR}/${SYLVARIN_APP_ID}.svg)
file(GENERATE OUTPUT ${SYLVARIN_APP_ICON} CONTENT "${_square}")

function(sylvarin_install)
  get_property(_helpers GLOBAL PROPERTY SYLVARIN_HELPER_PROGRAMS)
  get_property(_helper_files GLOBAL PROPERTY SYLVARIN_HELPER_FILES)
  install(TARGETS sylvarin ${_helpers} RUNTIME DESTINATION ${SYLVARIN_INSTALL_APPDIR}/bin)
  if(_helper_files)
    install(PROGRAMS ${_helper_files} DESTINATION ${SYLVARIN_INSTALL_APPDIR}/bin)
  endif()
  # Resources as built (the node link among them), the agent program apart
  # so that install() gives it its installed form.
  install(DIRECTORY ${SYLVARIN_RESOURCES_DIR}/ DESTINATION ${SYLVARIN_INSTALL_APPDIR}/Resources
    USE_SOURCE_PERMISSIONS REGEX "/Runtime/voza-code/bin/voza$" EXCLUDE)
  install(TARGETS voza RUNTIME DESTINATION ${SYLVARIN_INSTALL_APPDIR}/Resources/Runtime/voza-code/bin)

  # The launcher: a relative link, so the tree can move with its prefix.
  file(RELATIVE_PATH _target /${CMAKE_INSTALL_BINDIR} /${SYLVARIN_INSTALL_APPDIR}/bin/sylvarin)
  set(_launcher ${CMAKE_BINARY_DIR}/install/sylvarin)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
  file(CREATE_LINK ${_target} ${_launcher} SYMBOLIC)
  install(FILES ${_launcher} DESTINATION ${CMAKE_INSTALL_BINDIR})

  set(SYLVARIN_RELEASE_DATE ${SYLVARIN_RELEASE_DATE})
  configure_file(${CMAKE_SOURCE_DIR}/Resources/desktop/sylvarin.desktop.in
    ${CMAKE_BINARY_DIR}/install/${SYLVARIN_APP_ID}.desktop @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/Resources/desktop/sylvarin.metainfo.xml.in
    ${CMAKE_BINARY_DIR}/install/${SYLVARIN_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/${SYLVARIN_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_BINARY_DIR}/install/${SYLVARIN_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${SYLVARIN_APP_ICON} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

  # The Debian package: dependencies on shared libraries from dpkg-shlibdeps
  # (Debian 12's package names), plus what the program runs or loads by name.
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME sylvarin)
  set(CPACK_PACKAGE_VENDOR "Nuvrel")
  set(CPACK_PACKAGE_CONTACT "Sylvarin maintainers <sylvarin@nuvrel.invalid>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the Sylvarin cloud workspace, with a local agent")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Without debugging symbols: a package for users, not for debuggers.
  set(CPACK_STRIP_FILES ON)
  # The agent program's node, the workspace volumes' tools, the display and
  # image plugins Qt loads at run time.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "nodejs, e2fsprogs, fuse2fs, fuse3, qt6-qpa-plugins, qt6-image-formats-plugins, libqt6svg6")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | org.freedesktop.secrets, openssh-client")
  include(CPack)
endfunction()
