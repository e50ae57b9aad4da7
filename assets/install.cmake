# Desktop integration installed with the binary: the menu entry and the icons in the usual XDG
# places (hicolor theme). The ICO and ICNS files are for other platforms' packages.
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
