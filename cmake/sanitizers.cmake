# Sanitizer builds, each in a build folder of its own (scripts/sanitize):
#   -DTESSMARIL_SANITIZE=address   AddressSanitizer (with LeakSanitizer) and
#                                  UndefinedBehaviorSanitizer
#   -DTESSMARIL_SANITIZE=thread    ThreadSanitizer
# Everything that links tessmaril_lib is instrumented and carries the
# runtime options below, so a test, the driver or the app run by hand
# report the same way as under CTest. Reports from libraries we only link
# are suppressed in tests/sanitizers/lsan.supp and tsan.supp.

set(TESSMARIL_SANITIZE "" CACHE STRING "Sanitizer build: address (with undefined) or thread; empty for none")
set_property(CACHE TESSMARIL_SANITIZE PROPERTY STRINGS "" address thread)

if(TESSMARIL_SANITIZE STREQUAL "address")
  # Without the vptr check: the program exports its symbols, so libraries
  # built without type information (JavaScriptCore) run our instrumented
  # copies of the standard library's inline code, whose check then fails on
  # their objects. (The runtimes of this build share one suppressions file,
  # which cannot hold both leak and undefined-behaviour entries.)
  set(TESSMARIL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
elseif(TESSMARIL_SANITIZE STREQUAL "thread")
  set(TESSMARIL_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(TESSMARIL_SANITIZE)
  message(FATAL_ERROR "TESSMARIL_SANITIZE must be address, thread or empty, not ${TESSMARIL_SANITIZE}")
endif()

if(TESSMARIL_SANITIZE)
  target_compile_options(tessmaril_lib PUBLIC ${TESSMARIL_SANITIZE_FLAGS})
  target_link_options(tessmaril_lib PUBLIC ${TESSMARIL_SANITIZE_FLAGS})
  set(TESSMARIL_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/sanitizers)
  configure_file(${CMAKE_SOURCE_DIR}/tests/sanitizers/runtime_options.cpp.in
                 ${CMAKE_BINARY_DIR}/generated/sanitizer_runtime_options.cpp @ONLY)
  # Compiled into every program that links the library: the runtimes look
  # these functions up in the executable.
  target_sources(tessmaril_lib INTERFACE ${CMAKE_BINARY_DIR}/generated/sanitizer_runtime_options.cpp)
endif()
