# The Debian package. `cpack -G DEB` in a build tree packs what `cmake --install` puts in place:
# the binary, the desktop entry and icons (install.cmake) and the two files Debian asks of every
# package under share/doc. scripts/package.sh makes the release build and runs CPack;
# scripts/check-package.sh installs the result on a fresh Debian system.
include(GNUInstallDirs)

set(KELDORA_PACKAGE_MAINTAINER "Keldora developers <packages@keldora.invalid>" CACHE STRING
  "Maintainer field of the Debian package (name <address>)")
set(KELDORA_PACKAGE_RELEASE 1 CACHE STRING
  "Debian revision of the package: raise it for a new package of the same version")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keldora)
set(CPACK_PACKAGE_VENDOR "Keldora developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local development environments in one window")
# Debian wants the long description in lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Keldora keeps a developer's projects and their services (a working"
  "directory, a chain of shell commands and an optional port). It starts and"
  "stops services one by one or a whole project in dependency order, shows"
  "their live output and status, runs terminals inside the application, and"
  "shows and switches git branches with automatic stashing."
  ""
  "It opens a window (WebKitGTK), or without a display serves the same page"
  "to a browser on 127.0.0.1.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KELDORA_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELDORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from dpkg-shlibdeps, so it follows whatever the binary links. git is only needed
# by the branch features; services and terminals work without it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS git)

# share/doc/keldora: the copyright notice and a changelog for this version. gzip -n keeps the
# file free of a timestamp, so two builds of one version give the same bytes.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/keldora)
set(package_version ${PROJECT_VERSION}-${KELDORA_PACKAGE_RELEASE})
string(TIMESTAMP package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/package/changelog.Debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in ${changelog} @ONLY)
execute_process(COMMAND gzip -9nf ${changelog} RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed: ${gzip_result}")
endif()
install(FILES ${changelog}.gz DESTINATION ${doc_dir})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${doc_dir})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME keldora)

include(CPack)
