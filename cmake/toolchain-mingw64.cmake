# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX thread model,
# so std::thread and std::mutex work). The libraries come from the prefix that
# scripts/windows-deps.sh builds; pass it as TESSIVAR_WIN_PREFIX (cache variable
# or environment variable).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TESSIVAR_WIN_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TESSIVAR_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSIVAR_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSIVAR_WIN_HOST}-windres)
set(CMAKE_AR ${TESSIVAR_WIN_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TESSIVAR_WIN_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TESSIVAR_WIN_PREFIX AND DEFINED ENV{TESSIVAR_WIN_PREFIX})
    set(TESSIVAR_WIN_PREFIX $ENV{TESSIVAR_WIN_PREFIX})
endif()
# try_compile projects inherit the prefix through this list.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSIVAR_WIN_PREFIX)

# Libraries and headers only from mingw's sysroot and the prefix; programs
# (code generators, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSIVAR_WIN_HOST} ${TESSIVAR_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the prefix's .pc files and never the build machine's.
if(TESSIVAR_WIN_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} ${TESSIVAR_WIN_PREFIX}/lib/pkgconfig:${TESSIVAR_WIN_PREFIX}/share/pkgconfig)
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

