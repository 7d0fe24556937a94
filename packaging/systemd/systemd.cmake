# The systemd unit, installed on Linux by cmake --install (and so into a package).
# It goes to lib/systemd/system under the prefix (/usr/lib/systemd/system for the
# package and --prefix /usr, which systemd reads), or to TESSIVAR_SYSTEMD_UNIT_DIR
# when that is set (an absolute folder; DESTDIR still applies).
if(NOT (UNIX AND NOT APPLE))
    return()
endif()

set(TESSIVAR_SYSTEMD_UNIT_DIR "" CACHE PATH "Where the systemd unit is installed (empty: lib/systemd/system under the prefix)")

# The unit names the installed program, so it is written when the prefix is known:
# at install time. A package is staged under a folder of CPack's that ends in its
# own prefix, /usr; the unit must name /usr/bin/tessivar there, not the staging copy.
install(CODE "
    set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(_prefix MATCHES \"/_CPack_Packages/.*/usr$\")
        set(_prefix \"/usr\")
    endif()
    set(TESSIVAR_INSTALLED_PROGRAM \"\${_prefix}/${CMAKE_INSTALL_BINDIR}/tessivar\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/tessivar.service.in\"
                   \"${PROJECT_BINARY_DIR}/packaging/tessivar.service\" @ONLY)
")
if(TESSIVAR_SYSTEMD_UNIT_DIR)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/tessivar.service DESTINATION ${TESSIVAR_SYSTEMD_UNIT_DIR})
else()
    install(FILES ${PROJECT_BINARY_DIR}/packaging/tessivar.service DESTINATION lib/systemd/system)
endif()
