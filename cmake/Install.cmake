# Installation: the binary, the systemd unit (pointing at the installed
# binary), the documentation with the copyright and changelog files that a
# Debian package must carry, and a sample configuration that never replaces
# one already in place.
include(GNUInstallDirs)

set(ZAVEL_PACKAGE_MAINTAINER "zavel-monitor developers <maintainers@zavel-monitor.invalid>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

install(TARGETS zavel-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(ZAVEL_INSTALLED_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/zavel-monitor")
configure_file(${PROJECT_SOURCE_DIR}/deploy/zavel-monitor.service
               ${PROJECT_BINARY_DIR}/zavel-monitor.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zavel-monitor.service DESTINATION lib/systemd/system)
install(FILES README.md config/example.json deploy/elasticsearch/index-template.json
              deploy/logstash/pipeline.conf deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page, zavel-monitor(8): written in scdoc's plain format
# (docs/man), turned into troff and compressed as Debian wants it (-n: the
# same bytes from build to build) here.
find_program(ZAVEL_SCDOC scdoc)
if(ZAVEL_SCDOC)
  set(man_page ${PROJECT_BINARY_DIR}/man/zavel-monitor.8.gz)
  add_custom_command(OUTPUT ${man_page}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND sh -c "\"$1\" < \"$2\" | gzip -9n > \"$3\"" sh ${ZAVEL_SCDOC}
                             ${PROJECT_SOURCE_DIR}/docs/man/zavel-monitor.8.scd ${man_page}
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/zavel-monitor.8.scd
                     COMMENT "Writing the manual page" VERBATIM)
  add_custom_target(zavel_man_page ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
  message(WARNING "scdoc not found: no manual page is built or installed (scripts/install-deps installs it)")
endif()
install(FILES deploy/bash-completion/zavel-monitor DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The package's version has no Debian revision, so it is a native package and
# its changelog is changelog.gz; -n keeps the name and time stamp out of the
# gzip header, so the file is the same from build to build.
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
                   COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
                   COMMENT "Compressing the Debian changelog")
add_custom_target(zavel_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES deploy/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME zavel-monitor)

# The configuration holds passwords (Elasticsearch, and the URL's user
# information), so only root may read it.
install(CODE "
  set(dest \"\$ENV{DESTDIR}/etc/zavel-monitor/config.json\")
  if(EXISTS \"\${dest}\")
    message(STATUS \"Keeping existing: \${dest}\")
  else()
    file(INSTALL DESTINATION \"/etc/zavel-monitor\" TYPE FILE
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE
         FILES \"${PROJECT_SOURCE_DIR}/config/example.json\" RENAME config.json)
  endif()
")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zavel-monitor")
set(CPACK_PACKAGE_VENDOR "zavel-monitor developers")
set(CPACK_PACKAGE_CONTACT "${ZAVEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host-metrics agent for Linux")
# One line of the extended description per line of this text, each short
# enough for an 80-column terminal.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "A daemon that reads one JSON configuration file and, on a fixed interval,"
       "takes a snapshot of the host from /proc, /sys, statfs and sysinfo: CPU use,"
       "memory and swap, file-system space and block-device I/O, network traffic,"
       "load averages and a record per selected process. It ships every snapshot"
       "as flat JSON documents to standard output, the local syslog daemon,"
       "Elasticsearch or Logstash.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rsyslog | system-log-daemon")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/deploy/debian/conffiles;${PROJECT_SOURCE_DIR}/deploy/debian/postinst;${PROJECT_SOURCE_DIR}/deploy/debian/prerm;${PROJECT_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
