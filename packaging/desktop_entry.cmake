# Run by `cmake --install` (see cmake/install.cmake): writes the desktop entry
# with the installed program's absolute path, and refreshes the prefix's
# desktop indexes when installing for real (not into a packager's DESTDIR).

# One argument of an Exec line naming `path`: quoted when it holds a blank
# or another reserved character, "%" doubled, then escaped as a string value.
function(desktop_exec_argument out path)
  string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127 controls)
  if(path MATCHES "[${controls}]")
    message(FATAL_ERROR "A desktop entry cannot name a program under \"${path}\": it holds a control character")
  endif()
  set(arg "${path}")
  string(REPLACE "%" "%%" arg "${arg}")
  if(arg MATCHES "[] \"'\\\\><~|&;$*?#()`[]")
    string(REPLACE "\\" "\\\\" arg "${arg}")
    string(REPLACE "\"" "\\\"" arg "${arg}")
    string(REPLACE "`" "\\`" arg "${arg}")
    string(REPLACE "$" "\\$" arg "${arg}")
    set(arg "\"${arg}\"")
  endif()
  string(REPLACE "\\" "\\\\" arg "${arg}")
  set(${out} "${arg}" PARENT_SCOPE)
endfunction()

function(install_desktop_entry template prefix)
  set(program "${prefix}/bin/tessmaril")
  desktop_exec_argument(DESKTOP_EXEC "${program}")
  string(REPLACE "\\" "\\\\" DESKTOP_TRY_EXEC "${program}")
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(dest "$ENV{DESTDIR}${prefix}/share/applications/${name}")
  message(STATUS "Installing: ${dest}")
  configure_file("${template}" "${dest}" @ONLY)
  file(CHMOD "${dest}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${dest}" PARENT_SCOPE)
endfunction()

function(run_index_tool tool folder)
  find_program(${tool}_path ${tool})
  if(NOT ${tool}_path)
    message(STATUS "${tool} not found: ${folder} stays unindexed")
    return()
  endif()
  execute_process(COMMAND "${${tool}_path}" "${folder}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(WARNING "${tool} failed for ${folder}")
  endif()
endfunction()

# The indexes through which file managers find what opens a type: the MIME
# database (our own type) and the entries' MIME cache. Left to the packager's
# own triggers when installing into a DESTDIR.
function(refresh_desktop_indexes prefix)
  if("$ENV{DESTDIR}" STREQUAL "")
    run_index_tool(update-mime-database "${prefix}/share/mime")
    run_index_tool(update-desktop-database "${prefix}/share/applications")
  endif()
endfunction()
