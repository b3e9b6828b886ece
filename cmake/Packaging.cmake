# Desktop integration (icons, desktop entry, AppStream metainfo) and the two
# ways of installing: the Debian package (CPack, system-wide under /usr with
# the executables side by side in /usr/lib/lumenary) and the per-user
# versioned layout of `make install` (tools/install-user.sh).
set(LUMENARY_PACKAGING_SOURCE "${CMAKE_SOURCE_DIR}/packaging/linux")
set(LUMENARY_PACKAGING_DIR "${CMAKE_BINARY_DIR}/packaging")
set(LUMENARY_ICON_SIZES 16 24 32 48 64 128 256 512)
set(LUMENARY_WM_CLASS "lumenary-desktop")  # GTK names the window class after the executable

find_program(RSVG_CONVERT rsvg-convert)
set(_icon_outputs)
if(RSVG_CONVERT)
  foreach(size IN LISTS LUMENARY_ICON_SIZES)
    set(_png "${LUMENARY_PACKAGING_DIR}/icons/hicolor/${size}x${size}/apps/${LUMENARY_IDENTIFIER}.png")
    add_custom_command(
      OUTPUT "${_png}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${LUMENARY_PACKAGING_DIR}/icons/hicolor/${size}x${size}/apps"
      COMMAND "${RSVG_CONVERT}" -w ${size} -h ${size} "${LUMENARY_PACKAGING_SOURCE}/lumenary.svg" -o "${_png}"
      DEPENDS "${LUMENARY_PACKAGING_SOURCE}/lumenary.svg"
      COMMENT "Rendering the ${size}px icon" VERBATIM)
    list(APPEND _icon_outputs "${_png}")
  endforeach()
  add_custom_target(lumenary_icons ALL DEPENDS ${_icon_outputs})
else()
  message(STATUS "rsvg-convert not found: PNG icons are not rendered (make deps installs librsvg2-bin)")
endif()
configure_file("${LUMENARY_PACKAGING_SOURCE}/lumenary.svg"
               "${LUMENARY_PACKAGING_DIR}/icons/hicolor/scalable/apps/${LUMENARY_IDENTIFIER}.svg" COPYONLY)

# The desktop entry's Exec is an absolute path, so the menu entry works whether
# or not the bin directory is on PATH. The per-user template keeps @EXEC@ for
# the install script.
set(PRODUCT_NAME "${LUMENARY_PRODUCT_NAME}")
set(IDENTIFIER "${LUMENARY_IDENTIFIER}")
set(VERSION "${LUMENARY_VERSION}")
set(WM_CLASS "${LUMENARY_WM_CLASS}")
set(EXEC "/usr/bin/lumenary-desktop")
configure_file("${LUMENARY_PACKAGING_SOURCE}/com.lumenary.desktop.desktop.in"
               "${LUMENARY_PACKAGING_DIR}/system/${LUMENARY_IDENTIFIER}.desktop" @ONLY)
set(EXEC "@EXEC@")
configure_file("${LUMENARY_PACKAGING_SOURCE}/com.lumenary.desktop.desktop.in"
               "${LUMENARY_PACKAGING_DIR}/user/${LUMENARY_IDENTIFIER}.desktop.in" @ONLY)
configure_file("${LUMENARY_PACKAGING_SOURCE}/com.lumenary.desktop.metainfo.xml.in"
               "${LUMENARY_PACKAGING_DIR}/${LUMENARY_IDENTIFIER}.metainfo.xml" @ONLY)
file(WRITE "${LUMENARY_PACKAGING_DIR}/install-settings.sh"
     "identifier='${LUMENARY_IDENTIFIER}'\nversion='${LUMENARY_VERSION}'\n")

# ---- Debian package (system-wide) ----
set(_libexec "lib/lumenary")
install(TARGETS lumenary-desktop lumenary-watch lumenary RUNTIME DESTINATION "${_libexec}")
file(MAKE_DIRECTORY "${LUMENARY_PACKAGING_DIR}/bin")
foreach(program lumenary lumenary-desktop)
  file(CREATE_LINK "../${_libexec}/${program}" "${LUMENARY_PACKAGING_DIR}/bin/${program}" SYMBOLIC)
  install(FILES "${LUMENARY_PACKAGING_DIR}/bin/${program}" DESTINATION bin)
endforeach()
install(FILES "${LUMENARY_PACKAGING_DIR}/system/${LUMENARY_IDENTIFIER}.desktop"
        DESTINATION share/applications)
install(FILES "${LUMENARY_PACKAGING_DIR}/${LUMENARY_IDENTIFIER}.metainfo.xml" DESTINATION share/metainfo)
install(DIRECTORY "${LUMENARY_PACKAGING_DIR}/icons/" DESTINATION share/icons)
install(FILES "${LUMENARY_PACKAGING_SOURCE}/copyright" DESTINATION share/doc/lumenary)
configure_file("${LUMENARY_PACKAGING_SOURCE}/changelog.in" "${LUMENARY_PACKAGING_DIR}/changelog" @ONLY)
execute_process(COMMAND gzip -9nc "${LUMENARY_PACKAGING_DIR}/changelog"
                OUTPUT_FILE "${LUMENARY_PACKAGING_DIR}/changelog.gz")
install(FILES "${LUMENARY_PACKAGING_DIR}/changelog.gz" DESTINATION share/doc/lumenary)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumenary)
set(CPACK_PACKAGE_VERSION "${LUMENARY_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Lumenary <support@lumenary.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "chat client that keeps AI agents to your standing rules")
# CPack puts the summary on the first line and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Lumenary learns the standing rules you keep re-teaching your AI agents and\nholds every run to them. It includes the desktop app, the local API\n(lumenary serve) and the ingest agent (lumenary-watch).")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lumenary.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/package")
include(CPack)
