# The systemd unit, installed on Linux by cmake --install (and so into a package).
# TESSIVAR_SYSTEMD_UNIT_DIR: where units go; by default systemd's own answer
# (pkg-config systemd systemdsystemunitdir), else lib/systemd/system under the prefix.
if(NOT (UNIX AND NOT APPLE))
    return()
endif()

if(NOT DEFINED TESSIVAR_SYSTEMD_UNIT_DIR)
    pkg_get_variable(_tessivar_systemd_unit_dir systemd systemdsystemunitdir)
    if(_tessivar_systemd_unit_dir AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        set(_tessivar_default_unit_dir ${_tessivar_systemd_unit_dir})
    else()
        set(_tessivar_default_unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
    endif()
    set(TESSIVAR_SYSTEMD_UNIT_DIR ${_tessivar_default_unit_dir} CACHE PATH "Where the systemd unit is installed")
endif()

set(TESSIVAR_INSTALLED_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/tessivar)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tessivar.service.in ${PROJECT_BINARY_DIR}/packaging/tessivar.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tessivar.service DESTINATION ${TESSIVAR_SYSTEMD_UNIT_DIR})
