# The next release for the update tests: the same program, linked with a
# definition of the version in front of the library, and with the installed
# run path, so that it runs from a release archive unpacked into a prefix.
add_executable(tessmaril-next ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/tests/driver/next_version.cpp)
target_link_libraries(tessmaril-next PRIVATE tessmaril_lib)
set_target_properties(tessmaril-next PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
