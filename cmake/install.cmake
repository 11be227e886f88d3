# The installed application (`cmake --install build --prefix P`), a
# self-contained tree under any prefix:
#   P/bin/tessmaril                  finds P/lib through its run path ($ORIGIN/../lib)
#   P/lib/                           the private libraries (the model runtime)
#   P/share/tessmaril/               the bundled resources (the model folder sidon/ goes here)
#   P/share/applications/            the desktop entry, which names P/bin/tessmaril
#   P/share/icons/hicolor/           the icon at 32, 128 and 256 pixels, and the drawing
#   P/share/metainfo/                the AppStream description
#   P/share/mime/packages/           the one audio type the system's MIME database lacks
set(TESSMARIL_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)

install(DIRECTORY DESTINATION share/tessmaril)
foreach(size IN ITEMS 32 128 256)
  set(file ${size}x${size}.png)
  if(size EQUAL 256)
    set(file 128x128@2x.png)
  endif()
  install(FILES ${TESSMARIL_ICON_DIR}/${file} DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME se.quibel.tessmaril.png)
endforeach()
install(FILES ${TESSMARIL_ICON_SOURCE} DESTINATION share/icons/hicolor/scalable/apps RENAME se.quibel.tessmaril.svg)
install(FILES ${TESSMARIL_PACKAGING}/se.quibel.tessmaril.metainfo.xml DESTINATION share/metainfo)
install(FILES ${TESSMARIL_PACKAGING}/se.quibel.tessmaril.mime.xml DESTINATION share/mime/packages
        RENAME se.quibel.tessmaril.xml)
# The entry names the program by its absolute path, known only when installing.
install(CODE "include(\"${TESSMARIL_PACKAGING}/desktop_entry.cmake\")
install_desktop_entry(\"${TESSMARIL_PACKAGING}/se.quibel.tessmaril.desktop.in\" \"\${CMAKE_INSTALL_PREFIX}\")
refresh_desktop_indexes(\"\${CMAKE_INSTALL_PREFIX}\")")
