# Helpers of the shell's end-to-end tests (tests/scripts/shell_e2e.sh).
pkg_check_modules(XTEST_HELPER REQUIRED IMPORTED_TARGET x11 xtst)
add_executable(tm-xwin ${CMAKE_SOURCE_DIR}/tests/driver/x_window.cpp)
target_link_libraries(tm-xwin PRIVATE PkgConfig::XTEST_HELPER)
