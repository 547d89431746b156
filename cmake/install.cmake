# Installation layout and the Debian package.
#
#   bin/sensorgate, bin/sensorgate-board, bin/sensorgate-registry
#   share/sensorgate/server/templates/    the pages; the service's working directory links to them
#   share/sensorgate/env.example          template of /etc/sensorgate/env
#   share/sensorgate/journal-readings.conf  the drop-in that lets each reading into the journal
#   share/sensorgate/haproxy/             the balancer files for several gateways
#   lib/systemd/system/sensorgate.service, lib/tmpfiles.d/sensorgate.conf
#   share/doc/sensorgate/                 README and docs, copyright, changelog.Debian.gz
#   share/man/man8/sensorgate.8.gz, share/man/man1/sensorgate-board.1.gz,
#   share/man/man8/sensorgate-registry.8.gz
include(GNUInstallDirs)

# Installing and packaging take what the build made; they do not build the tests and benchmarks
# first (build, then install or run cpack).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS sensorgate sensorgate-board sensorgate-registry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/server/templates/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/sensorgate/server/templates)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/env.example ${PROJECT_SOURCE_DIR}/deploy/journal-readings.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/sensorgate)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/haproxy/by-address.cfg
              ${PROJECT_SOURCE_DIR}/deploy/haproxy/by-board-id.cfg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/sensorgate/haproxy)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING
        PATTERN "*.md" PATTERN "man" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME sensorgate)

# The manual pages and the package changelog are installed compressed, as Debian wants them:
# gzip -9 without a name or time stamp, so that the same source gives the same bytes.
set(sensorgate_gzipped)
foreach(entry "docs/man/sensorgate.8|${CMAKE_INSTALL_MANDIR}/man8|sensorgate.8.gz"
              "docs/man/sensorgate-board.1|${CMAKE_INSTALL_MANDIR}/man1|sensorgate-board.1.gz"
              "docs/man/sensorgate-registry.8|${CMAKE_INSTALL_MANDIR}/man8|sensorgate-registry.8.gz"
              "deploy/debian/changelog|${CMAKE_INSTALL_DOCDIR}|changelog.Debian.gz")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 source)
  list(GET entry 1 destination)
  list(GET entry 2 name)
  set(output ${CMAKE_BINARY_DIR}/gz/${name})
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz
                     COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${output}
                     DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND sensorgate_gzipped ${output})
  install(FILES ${output} DESTINATION ${destination})
endforeach()
add_custom_target(sensorgate_gzipped_docs ALL DEPENDS ${sensorgate_gzipped})

# The unit and the tmpfiles entry name the package's paths (/usr/bin, /usr/share). They are
# rewritten at install time for the prefix actually used, so that an install to /usr/local or a
# scratch prefix gets a unit that starts the binary it installed. CPack installs with prefix /usr
# and DESTDIR, so the package gets the files unchanged.
set(sensorgate_unit_code [[
  foreach(entry "sensorgate.service|lib/systemd/system|sensorgate.service"
                "sensorgate.tmpfiles|lib/tmpfiles.d|sensorgate.conf")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 source)
    list(GET entry 1 destination)
    list(GET entry 2 name)
    file(READ "@PROJECT_SOURCE_DIR@/deploy/${source}" text)
    string(REPLACE "/usr/bin/" "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/" text "${text}")
    string(REPLACE "/usr/share/" "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DATADIR@/" text "${text}")
    file(WRITE "@CMAKE_BINARY_DIR@/deploy/${name}" "${text}")
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${destination}" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES "@CMAKE_BINARY_DIR@/deploy/${name}")
  endforeach()
]])
string(CONFIGURE "${sensorgate_unit_code}" sensorgate_unit_code @ONLY)
install(CODE "${sensorgate_unit_code}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sensorgate)
set(CPACK_PACKAGE_VENDOR "sensorgate")
# Whoever builds the package for a site can name its own maintainers.
set(SENSORGATE_PACKAGE_CONTACT "sensorgate maintainers <sensorgate@example.org>"
    CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_CONTACT "${SENSORGATE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Gateway for encrypted sensor board readings")
set(CPACK_PACKAGE_DESCRIPTION
    "Receives AES-CBC encrypted readings from registered sensor boards on TCP\n\
port 9000, keeps a short event log, forwards the readings to an InfluxDB 1.x\n\
compatible database, and offers a web administration interface on port 9080.")
# A Debian revision: the package is not native, so its changelog is changelog.Debian.gz, whose
# first entry names this version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS influxdb)
# passwd: useradd and groupadd in postinst. The libraries come from dpkg-shlibdeps when it is
# there (dpkg-dev), else from this list of what the binaries link.
find_program(SENSORGATE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(SENSORGATE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "passwd, libc6, libstdc++6, libgcc-s1, libssl3, libboost-json1.81.0, libboost-url1.81.0, libutf8proc2, libcrypt1, zlib1g, libsystemd0")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(SENSORGATE_TESTS)
  add_test(NAME package COMMAND ${PROJECT_SOURCE_DIR}/tests/package/check.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package PROPERTIES TIMEOUT 300)
endif()
