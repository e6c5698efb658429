# The Debian package: the agent, the capture helper with its capabilities (set by the postinst),
# the systemd unit, a commented configuration file and the man page made from the option table.
#   cmake --build build/release --target package     (or: cd build/release && cpack -G DEB)

set(QS_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The man page, from the agent's own JSON usage, so it lists exactly the options it takes.
set(QS_MAN_PAGE ${PROJECT_BINARY_DIR}/man/qs-durid-odido.8)
add_custom_command(
  OUTPUT ${QS_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND $<TARGET_FILE:qs-durid-odido> --help-json > ${PROJECT_BINARY_DIR}/man/usage.json
  COMMAND ${Python3_EXECUTABLE} ${QS_PACKAGING_DIR}/manpage.py ${PROJECT_BINARY_DIR}/man/usage.json ${QS_MAN_PAGE}
  COMMAND gzip -9nf ${QS_MAN_PAGE}
  DEPENDS qs-durid-odido ${QS_PACKAGING_DIR}/manpage.py
  COMMENT "man page from the option table"
  VERBATIM)
add_custom_target(qs_man_page ALL DEPENDS ${QS_MAN_PAGE}.gz)

install(TARGETS qs-durid-odido RUNTIME DESTINATION bin)
install(TARGETS qs-dump RUNTIME DESTINATION lib/qs-durid-odido)
install(FILES ${QS_PACKAGING_DIR}/qs-durid-odido.service DESTINATION lib/systemd/system)
install(FILES ${QS_PACKAGING_DIR}/qs-durid-odido.conf DESTINATION /etc/quillstream)
install(FILES ${QS_MAN_PAGE}.gz DESTINATION share/man/man8)

file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "/etc/quillstream/qs-durid-odido.conf\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qs-durid-odido)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qs-durid-odido maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MongoDB query capture agent")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QS_PACKAGING_DIR}/postinst ${QS_PACKAGING_DIR}/prerm ${QS_PACKAGING_DIR}/postrm
    ${PROJECT_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
