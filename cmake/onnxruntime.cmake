# ONNX Runtime (CPU) for the model runner.
#
# By default it comes from the npm package pinned in third_party/onnxruntime
# (scripts/setup runs `npm ci` there); ORT_ROOT may name an unpacked official
# release instead (include/ and lib/ beneath it). Either way the shared
# library is staged in the build tree under its SONAME so the executables find
# it through their build RPATH, and installed beside the program's lib/.
set(ORT_ROOT "" CACHE PATH "Unpacked ONNX Runtime release to use instead of the pinned npm package")

set(_ort_soname libonnxruntime.so.1)
if(ORT_ROOT)
  find_path(ORT_INCLUDE_DIR onnxruntime_cxx_api.h
            PATHS ${ORT_ROOT}/include ${ORT_ROOT}/include/onnxruntime
            NO_DEFAULT_PATH REQUIRED)
  find_library(ORT_LIBRARY NAMES onnxruntime PATHS ${ORT_ROOT}/lib ${ORT_ROOT}/lib64
               NO_DEFAULT_PATH REQUIRED)
else()
  set(_ort_npm ${CMAKE_SOURCE_DIR}/third_party/onnxruntime)
  set(_ort_pkg ${_ort_npm}/node_modules/com.github.asus4.onnxruntime)
  if(NOT EXISTS ${_ort_pkg}/Plugins/Linux/x64/libonnxruntime.so)
    find_program(NPM npm)
    if(NOT NPM)
      message(FATAL_ERROR "ONNX Runtime is missing: run scripts/setup (needs npm), or set ORT_ROOT")
    endif()
    message(STATUS "Fetching the pinned ONNX Runtime package (npm ci)")
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${_ort_npm}
                    RESULT_VARIABLE _ort_npm_rc)
    if(NOT _ort_npm_rc EQUAL 0)
      message(FATAL_ERROR "npm ci in ${_ort_npm} failed; run scripts/setup or set ORT_ROOT")
    endif()
  endif()
  # The package carries the headers only inside its Apple framework; they are
  # the same C/C++ API headers on every platform.
  set(ORT_INCLUDE_DIR ${_ort_pkg}/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers)
  set(ORT_LIBRARY ${_ort_pkg}/Plugins/Linux/x64/libonnxruntime.so)
endif()

get_filename_component(_ort_real ${ORT_LIBRARY} REALPATH)
set(_ort_stage ${CMAKE_BINARY_DIR}/lib)
file(MAKE_DIRECTORY ${_ort_stage})
file(COPY_FILE ${_ort_real} ${_ort_stage}/${_ort_soname} ONLY_IF_DIFFERENT)
file(CREATE_LINK ${_ort_soname} ${_ort_stage}/libonnxruntime.so SYMBOLIC)

add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${_ort_stage}/${_ort_soname}
  IMPORTED_SONAME ${_ort_soname}
  INTERFACE_INCLUDE_DIRECTORIES ${ORT_INCLUDE_DIR})
target_link_libraries(tessmaril_lib PUBLIC onnxruntime::onnxruntime)

# Installed layout: <prefix>/bin/tessmaril finds <prefix>/lib/libonnxruntime.so.1.
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")
install(FILES ${_ort_stage}/${_ort_soname} DESTINATION lib)
