# The application icon: one drawing (icons/icon.svg) rendered by a host tool
# into the icon files (build/icons/) and the window's default icon, a generated
# table compiled into the library (src/config/window_icon.hpp).
pkg_check_modules(PIXBUF_TOOL REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(make_icons ${CMAKE_SOURCE_DIR}/tools/make_icons.cpp)
target_link_libraries(make_icons PRIVATE PkgConfig::PIXBUF_TOOL)

set(TESSMARIL_ICON_SOURCE ${CMAKE_SOURCE_DIR}/icons/icon.svg)
set(TESSMARIL_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(TESSMARIL_WINDOW_ICON ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/icons.stamp
  BYPRODUCTS ${TESSMARIL_WINDOW_ICON} ${TESSMARIL_ICON_DIR}/32x32.png ${TESSMARIL_ICON_DIR}/128x128.png
             ${TESSMARIL_ICON_DIR}/128x128@2x.png ${TESSMARIL_ICON_DIR}/icon.icns ${TESSMARIL_ICON_DIR}/icon.ico
  COMMAND make_icons ${TESSMARIL_ICON_SOURCE} ${TESSMARIL_ICON_DIR} ${TESSMARIL_WINDOW_ICON}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/icons.stamp
  DEPENDS make_icons ${TESSMARIL_ICON_SOURCE}
  COMMENT "Rendering the application icon" VERBATIM)
add_custom_target(icons DEPENDS ${CMAKE_BINARY_DIR}/icons.stamp)
target_sources(tessmaril_lib PRIVATE ${TESSMARIL_WINDOW_ICON})
add_dependencies(tessmaril_lib icons)
