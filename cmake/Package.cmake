# The Debian package (scripts/package): the gateway and its tools in /usr/bin, the systemd unit,
# the example configuration as conffiles, and the dependencies on the runtime libraries that
# dpkg-shlibdeps finds in the binaries.
include(GNUInstallDirs)

set(TOLLDESK_PACKAGED_PROGRAMS tolldesk)
foreach(tool tolldesk-outbox tolldesk-partner)
  if(TARGET ${tool})
    list(APPEND TOLLDESK_PACKAGED_PROGRAMS ${tool})
  endif()
endforeach()
install(TARGETS ${TOLLDESK_PACKAGED_PROGRAMS} RUNTIME DESTINATION bin)
install(FILES packaging/tolldesk.service DESTINATION lib/systemd/system)
install(FILES packaging/config.yml packaging/parking.yml DESTINATION /etc/tolldesk)
install(FILES packaging/default DESTINATION /etc/default RENAME tolldesk)
install(FILES README.md examples/park_info_pay.xml examples/parking_check.xml
        DESTINATION share/doc/tolldesk)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolldesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tolldesk developers <tolldesk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "payment-partner gateway of a parking facility")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
