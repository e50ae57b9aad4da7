# Desktop integration installed with the binary: the menu entry and the icons in the usual XDG
# places (hicolor theme), and the manual page. The ICO and ICNS files are for other platforms' packages.
include(GNUInstallDirs)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/keldora.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(entry "keldora-32.png|32x32" "keldora-128.png|128x128" "keldora-128@2x.png|128x128@2"
              "keldora-128@2x.png|256x256")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 file)
  list(GET entry 1 size)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME keldora.png)
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/keldora.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The manual page, compressed as man expects it; gzip -n keeps the bytes free of a timestamp.
set(man_page ${CMAKE_CURRENT_BINARY_DIR}/man/keldora.1)
configure_file(${CMAKE_CURRENT_LIST_DIR}/keldora.1 ${man_page} COPYONLY)
execute_process(COMMAND gzip -9nf ${man_page} RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed: ${gzip_result}")
endif()
install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The JSON Schema of keldora.yaml, which written files name on their first line for editors.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/keldora.schema.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/keldora)
