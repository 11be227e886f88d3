# The embedded front end: the Vite build of ui/ compressed into a generated
# C++ table that the custom scheme serves (src/platform/shell/assets.hpp).

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
pkg_check_modules(GLIB_TOOL REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::GLIB_TOOL)

set(TESSMARIL_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(TESSMARIL_UI_TABLE ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)

set(TESSMARIL_UI_PREBUILT "" CACHE PATH "An already built front end to embed instead of building ui/ (empty: build ui/)")

if(TESSMARIL_UI_PREBUILT)
  set(TESSMARIL_UI_DIST ${TESSMARIL_UI_PREBUILT})
  file(GLOB_RECURSE TESSMARIL_UI_DIST_DEP CONFIGURE_DEPENDS ${TESSMARIL_UI_PREBUILT}/*)
elseif(EXISTS ${TESSMARIL_UI_DIR}/package.json)
  # Rebuild the page whenever anything it is made from changes.
  file(GLOB_RECURSE TESSMARIL_UI_SOURCES CONFIGURE_DEPENDS
       ${TESSMARIL_UI_DIR}/src/* ${TESSMARIL_UI_DIR}/public/*)
  file(GLOB TESSMARIL_UI_TOP CONFIGURE_DEPENDS
       ${TESSMARIL_UI_DIR}/index.html ${TESSMARIL_UI_DIR}/package.json
       ${TESSMARIL_UI_DIR}/package-lock.json ${TESSMARIL_UI_DIR}/vite.config.*
       ${TESSMARIL_UI_DIR}/tsconfig*.json)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/ui-dist.stamp
    COMMAND ${CMAKE_SOURCE_DIR}/tools/build_ui.sh ${TESSMARIL_UI_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-dist.stamp
    DEPENDS ${TESSMARIL_UI_SOURCES} ${TESSMARIL_UI_TOP} ${CMAKE_SOURCE_DIR}/tools/build_ui.sh
    COMMENT "Building the front end (npm run build)"
    USES_TERMINAL VERBATIM)
  set(TESSMARIL_UI_DIST ${TESSMARIL_UI_DIR}/dist)
  set(TESSMARIL_UI_DIST_DEP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
else()
  # No front end in this tree: an empty table (the window then shows nothing).
  set(TESSMARIL_UI_DIST ${CMAKE_BINARY_DIR}/ui-empty)
  file(MAKE_DIRECTORY ${TESSMARIL_UI_DIST})
  set(TESSMARIL_UI_DIST_DEP "")
endif()

# The table is rewritten only when its content changes (BYPRODUCTS lets Ninja
# notice that), so an unchanged page recompiles nothing.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/ui-table.stamp
  BYPRODUCTS ${TESSMARIL_UI_TABLE}
  COMMAND embed_assets ${TESSMARIL_UI_DIST} ${TESSMARIL_UI_TABLE} ui_asset_table
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-table.stamp
  DEPENDS embed_assets ${TESSMARIL_UI_DIST_DEP}
  COMMENT "Embedding the front end" VERBATIM)
add_custom_target(ui_table DEPENDS ${CMAKE_BINARY_DIR}/ui-table.stamp)
target_sources(tessmaril_lib PRIVATE ${TESSMARIL_UI_TABLE})
add_dependencies(tessmaril_lib ui_table)

# A tiny fixture page run through the same tool, so the tests check the
# embedder itself without depending on the real front end's build.
set(TESSMARIL_FIXTURE_DIR ${CMAKE_BINARY_DIR}/asset-fixture)
file(WRITE ${TESSMARIL_FIXTURE_DIR}/index.html
  "<!doctype html><html><head><script>window.fixture = 1;</script>"
  "<script type=\"module\" src=\"/assets/app.js\"></script></head><body>fixture</body></html>\n")
file(WRITE ${TESSMARIL_FIXTURE_DIR}/assets/app.js "console.log('fixture');\n")
file(WRITE ${TESSMARIL_FIXTURE_DIR}/assets/empty.css "")
set(TESSMARIL_FIXTURE_TABLE ${CMAKE_BINARY_DIR}/generated/fixture_assets.cpp)
add_custom_command(
  OUTPUT ${TESSMARIL_FIXTURE_TABLE}
  COMMAND embed_assets ${TESSMARIL_FIXTURE_DIR} ${TESSMARIL_FIXTURE_TABLE} fixture_asset_table
  DEPENDS embed_assets ${TESSMARIL_FIXTURE_DIR}/index.html ${TESSMARIL_FIXTURE_DIR}/assets/app.js
  VERBATIM)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL target_sources tessmaril_tests PRIVATE ${TESSMARIL_FIXTURE_TABLE})
