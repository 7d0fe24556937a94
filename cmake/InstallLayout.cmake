# Where the installed program finds its resources and its desktop module, as
# paths relative to its own folder: the same binary then works from the prefix
# it was built for, from a package installed elsewhere, and from a package
# unpacked into a temporary folder.
file(RELATIVE_PATH TESSIVAR_BIN_TO_DATADIR "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_DATADIR}/tessivar")
file(RELATIVE_PATH TESSIVAR_BIN_TO_LIBDIR "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}/tessivar")
