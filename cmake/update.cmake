# The self-updater unpacks release archives (tar, gzip) with libarchive.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(tessmaril_lib PUBLIC PkgConfig::LIBARCHIVE)
