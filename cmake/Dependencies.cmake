find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED)
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
# A Windows build may be made without net-snmp (its Windows build needs OpenSSL
# for the SNMPv3 ciphers): SNMP devices then report that this build lacks SNMP.
if(WIN32)
    pkg_check_modules(NETSNMP IMPORTED_TARGET netsnmp)
else()
    pkg_check_modules(NETSNMP REQUIRED IMPORTED_TARGET netsnmp)
endif()
set(TESSIVAR_HAVE_NETSNMP ${NETSNMP_FOUND})
# The HTTP server of the Prometheus metrics endpoint. Found by hand: Debian's
# civetweb CMake package also names the civetweb program, a package of its own.
# A Windows cross build is made without it: the endpoint then says it is missing.
if(WIN32)
    find_path(CIVETWEB_INCLUDE_DIR civetweb.h)
    find_library(CIVETWEB_LIBRARY civetweb)
else()
    find_path(CIVETWEB_INCLUDE_DIR civetweb.h REQUIRED)
    find_library(CIVETWEB_LIBRARY civetweb REQUIRED)
endif()
if(CIVETWEB_INCLUDE_DIR AND CIVETWEB_LIBRARY)
    set(TESSIVAR_HAVE_CIVETWEB ON)
    add_library(civetweb::civetweb UNKNOWN IMPORTED)
    set_target_properties(civetweb::civetweb PROPERTIES IMPORTED_LOCATION ${CIVETWEB_LIBRARY}
                                                        INTERFACE_INCLUDE_DIRECTORIES ${CIVETWEB_INCLUDE_DIR})
else()
    set(TESSIVAR_HAVE_CIVETWEB OFF)
endif()

# Everything the core links. hidapi is kept apart: the program links the real library,
# the tests link a fake one that plays recorded reports.
add_library(tessivar_deps INTERFACE)
target_link_libraries(tessivar_deps INTERFACE
    Threads::Threads nlohmann_json::nlohmann_json SQLite::SQLite3 CURL::libcurl pugixml::pugixml
    PkgConfig::LIBMODBUS)
if(TESSIVAR_HAVE_CIVETWEB)
    target_link_libraries(tessivar_deps INTERFACE civetweb::civetweb)
    target_compile_definitions(tessivar_deps INTERFACE TESSIVAR_HAVE_CIVETWEB=1)
else()
    target_compile_definitions(tessivar_deps INTERFACE TESSIVAR_HAVE_CIVETWEB=0)
endif()
if(TESSIVAR_HAVE_NETSNMP)
    target_link_libraries(tessivar_deps INTERFACE PkgConfig::NETSNMP)
endif()

if(UNIX AND NOT APPLE)
    pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
    target_link_libraries(tessivar_deps INTERFACE PkgConfig::LIBSECRET)
    pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
else()
    pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi)
endif()
# The system calls of the credential store and the application auto-saver.
if(APPLE)
    target_link_libraries(tessivar_deps INTERFACE "-framework Security" "-framework CoreFoundation")
elseif(WIN32)
    # ...and Winsock with the TCP table (the service's peer check).
    target_link_libraries(tessivar_deps INTERFACE advapi32 user32 ole32 oleaut32 ws2_32 iphlpapi)
endif()
target_include_directories(tessivar_deps INTERFACE ${HIDAPI_INCLUDE_DIRS})

add_library(tessivar_hid_backend INTERFACE)
target_link_libraries(tessivar_hid_backend INTERFACE PkgConfig::HIDAPI)
