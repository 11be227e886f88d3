# The built-in decoder's libFuzzer target (scripts/fuzz-decoder), in a build
# folder of its own configured with clang: -DTESSMARIL_FUZZ=ON. Only the
# decoder's own sources are built into it, instrumented for coverage,
# AddressSanitizer and UndefinedBehaviorSanitizer.
option(TESSMARIL_FUZZ "Build the decoder fuzz target (needs clang)" OFF)
if(TESSMARIL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSMARIL_FUZZ needs clang: configure with CXX=clang++-14")
  endif()
  set(TESSMARIL_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_executable(decode_fuzzer EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/fuzz/decode_fuzzer.cpp
                 ${CMAKE_SOURCE_DIR}/src/engine/audio/builtin_decode.cpp ${CMAKE_SOURCE_DIR}/src/engine/files.cpp
                 ${CMAKE_SOURCE_DIR}/src/engine/audio/mono_stream.cpp ${CMAKE_SOURCE_DIR}/src/engine/audio/resample.cpp
                 ${CMAKE_SOURCE_DIR}/src/engine/memory_budget.cpp)
  target_include_directories(decode_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(decode_fuzzer PRIVATE ${TESSMARIL_FUZZ_FLAGS})
  target_link_options(decode_fuzzer PRIVATE ${TESSMARIL_FUZZ_FLAGS})
  target_link_libraries(decode_fuzzer PRIVATE PkgConfig::FFMPEG)
endif()
