# Installation layout and the Debian package (cpack -G DEB, driven by scripts/package).
include(GNUInstallDirs)

# Package and man page version: the stamped release version, cleaned like the binary cleans it.
string(STRIP "${PELLOMIRA_VERSION}" PELLOMIRA_PACKAGE_VERSION)
string(REGEX REPLACE "^v" "" PELLOMIRA_PACKAGE_VERSION "${PELLOMIRA_PACKAGE_VERSION}")
if(PELLOMIRA_PACKAGE_VERSION STREQUAL "")
  set(PELLOMIRA_PACKAGE_VERSION "${PROJECT_VERSION}~dev")
endif()

set(PELLOMIRA_PACKAGE_MAINTAINER "pellomira maintainers <maintainers@example.com>" CACHE STRING
    "Maintainer field and changelog signature of the Debian package")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(PELLOMIRA_DOC_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${PELLOMIRA_DOC_DIR})

# Man pages: the options from the built program's own -h text, the rest from the template.
set(man_pages)
foreach(prog pellomira pellomira-jobserver)
  set(page ${PELLOMIRA_DOC_DIR}/${prog}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/manpage.py
            $<TARGET_FILE:${prog}> ${CMAKE_SOURCE_DIR}/packaging/${prog}.1.in ${page}
            ${PELLOMIRA_PACKAGE_VERSION}
    COMMAND ${GZIP_PROGRAM} -9nf ${page}
    DEPENDS ${prog} ${CMAKE_SOURCE_DIR}/packaging/manpage.py
            ${CMAKE_SOURCE_DIR}/packaging/${prog}.1.in
    COMMENT "Generating the man page of ${prog}"
    VERBATIM)
  list(APPEND man_pages ${page}.gz)
endforeach()

# Debian's changelog and copyright files, which lintian requires of every package.
string(TIMESTAMP PELLOMIRA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP YEAR "%Y" UTC)
set(changelog ${PELLOMIRA_DOC_DIR}/changelog)
file(WRITE ${changelog}
  "pellomira (${PELLOMIRA_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Package built from the pellomira repository.\n\n"
  " -- ${PELLOMIRA_PACKAGE_MAINTAINER}  ${PELLOMIRA_PACKAGE_DATE}\n")
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${PELLOMIRA_DOC_DIR}/copyright @ONLY)
add_custom_command(
  OUTPUT ${PELLOMIRA_DOC_DIR}/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nkf ${changelog}
  DEPENDS ${changelog}
  VERBATIM)
add_custom_target(pellomira-docs ALL DEPENDS ${man_pages} ${PELLOMIRA_DOC_DIR}/changelog.gz)

install(TARGETS pellomira RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET pellomira-jobserver)
  install(TARGETS pellomira-jobserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pellomira.service DESTINATION lib/systemd/user)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${PELLOMIRA_DOC_DIR}/copyright
              ${PELLOMIRA_DOC_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellomira)
set(CPACK_PACKAGE_VERSION ${PELLOMIRA_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${PELLOMIRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download agent for a pellomira job server")
set(CPACK_PACKAGE_DESCRIPTION
  "pellomira pairs with a user account on a job server, leases download\njobs, fetches each file over HTTP(S) or from an IRC file bot (XDCC),\nreports progress and outcomes, and unpacks downloaded archives. A local\nweb interface shows its state; a systemd user unit runs it as a service.\nThe reference job server pellomira-jobserver is included.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs it runs: 7-Zip for RAR and 7z archives.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "7zip")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
