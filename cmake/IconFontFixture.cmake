# The icon font for the widget tests, the widget gallery and the paint bench,
# made with the project's font script from Debian's Material Icons. It is a
# fixture of those programs; the installed font is the desktop's own.
include_guard(GLOBAL)

# Where the desktop build makes the installed font (target tessivar_icon_font,
# into PROJECT_ROOT/res/fonts), use that one rather than making a second copy.
if(TARGET tessivar_icon_font)
    set(TESSIVAR_FIXTURE_ICON_FONT ${PROJECT_SOURCE_DIR}/res/fonts/iconfont.ttf CACHE INTERNAL "")
    add_custom_target(tessivar_fixture_icon_font)
    add_dependencies(tessivar_fixture_icon_font tessivar_icon_font)
    return()
endif()

set(TESSIVAR_FIXTURE_ICON_FONT ${PROJECT_BINARY_DIR}/fixtures/iconfont.ttf CACHE INTERNAL "")
set(_material_icons /usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf)
add_custom_command(
    OUTPUT ${TESSIVAR_FIXTURE_ICON_FONT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/fixtures
    # Debian's python3-fonttools belongs to /usr/bin/python3, not to a pyenv one.
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/make_icon_font.py ${_material_icons}
            ${TESSIVAR_FIXTURE_ICON_FONT}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make_icon_font.py ${_material_icons}
    COMMENT "Building the icon font fixture"
    VERBATIM)
add_custom_target(tessivar_fixture_icon_font DEPENDS ${TESSIVAR_FIXTURE_ICON_FONT})
