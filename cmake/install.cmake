# Installing like a desktop program: the desktop entry, the application icon in
# the hicolor theme, the udev rule of the USB HID units, an optional autostart
# entry, and the .deb package made by CPack. The program, its module and the
# resources (config/, res/) are installed by their own targets; the program
# finds them relative to its own folder (cmake/InstallLayout.cmake).

option(TESSIVAR_INSTALL_AUTOSTART "Install an autostart entry that starts Tessivar at log-in" OFF)
# Desktops read autostart entries from $XDG_CONFIG_DIRS, /etc/xdg by default,
# whatever the prefix: the place is absolute (DESTDIR still applies).
set(TESSIVAR_AUTOSTART_DIR "/etc/xdg/autostart" CACHE PATH "Where the autostart entry goes")
set(TESSIVAR_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes, relative to the prefix (udev reads /usr/lib and /usr/local/lib)")

set(TESSIVAR_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The application menu entry, and the same entry started at log-in. The program
# itself chooses the desktop when a display is reachable.
set(TESSIVAR_DESKTOP_EXEC "tessivar")
set(TESSIVAR_DESKTOP_EXTRA "")
configure_file(${TESSIVAR_PACKAGING_DIR}/tessivar.desktop.in ${PROJECT_BINARY_DIR}/packaging/tessivar.desktop @ONLY)
set(TESSIVAR_DESKTOP_EXTRA "X-GNOME-Autostart-enabled=true\nNoDisplay=true")
configure_file(${TESSIVAR_PACKAGING_DIR}/tessivar.desktop.in ${PROJECT_BINARY_DIR}/packaging/autostart/tessivar.desktop @ONLY)

install(FILES ${PROJECT_BINARY_DIR}/packaging/tessivar.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
if(TESSIVAR_INSTALL_AUTOSTART)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/autostart/tessivar.desktop DESTINATION ${TESSIVAR_AUTOSTART_DIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/res/icons/src/favicon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME tessivar.svg)
foreach(size 16 24 32 48 64 128 256)
    install(FILES ${TESSIVAR_PACKAGING_DIR}/icons/tessivar-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME tessivar.png)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/config/udev/60-tessivar-ups.rules DESTINATION ${TESSIVAR_UDEV_RULES_DIR})

# Debian's places for the copyright notice and the (compressed, timestamp-free) changelog.
set(TESSIVAR_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tessivar)
execute_process(COMMAND gzip -9 -n -c ${TESSIVAR_PACKAGING_DIR}/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TESSIVAR_PACKAGING_DIR}/changelog)
install(FILES ${TESSIVAR_PACKAGING_DIR}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${TESSIVAR_DOC_DIR})

# --- the .deb ------------------------------------------------------------------
# cpack -G DEB in the build folder writes tessivar_<version>_<arch>.deb. The
# shared-library dependencies come from dpkg-shlibdeps; the fonts and the
# programs the protective path calls are named here.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tessivar")
set(CPACK_PACKAGE_VENDOR "The Tessivar project")
set(CPACK_PACKAGE_CONTACT "Tessivar maintainers <maintainers@tessivar.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UPS monitor with protective shutdown")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessivar watches UPS units over Modbus TCP/RTU/ASCII, USB HID and SNMP,
records their alarms, mails them, and shuts the computer down in an orderly
way before the battery runs out. It runs with a desktop window and a tray
icon or headless, with an optional JSON-over-TCP service.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The desktop module uses the program's own core: its symbols are resolved
# against the program, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "udev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
