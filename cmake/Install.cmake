# Installation: the binary, the systemd unit (pointing at the installed
# binary), the documentation, and a sample configuration that never replaces
# one already in place.
include(GNUInstallDirs)

install(TARGETS zavel-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(ZAVEL_INSTALLED_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/zavel-monitor")
configure_file(${PROJECT_SOURCE_DIR}/deploy/zavel-monitor.service
               ${PROJECT_BINARY_DIR}/zavel-monitor.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zavel-monitor.service DESTINATION lib/systemd/system)
install(FILES README.md config/example.json deploy/elasticsearch/index-template.json
              deploy/logstash/pipeline.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(CODE "
  set(dest \"\$ENV{DESTDIR}/etc/zavel-monitor/config.json\")
  if(EXISTS \"\${dest}\")
    message(STATUS \"Keeping existing: \${dest}\")
  else()
    file(INSTALL DESTINATION \"/etc/zavel-monitor\" TYPE FILE
         FILES \"${PROJECT_SOURCE_DIR}/config/example.json\" RENAME config.json)
  endif()
")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zavel-monitor")
set(CPACK_PACKAGE_VENDOR "zavel-monitor developers")
set(CPACK_PACKAGE_CONTACT "zavel-monitor developers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host-metrics agent for Linux")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rsyslog | system-log-daemon")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/deploy/debian/conffiles;${PROJECT_SOURCE_DIR}/deploy/debian/postinst;${PROJECT_SOURCE_DIR}/deploy/debian/prerm;${PROJECT_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
