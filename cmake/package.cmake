# The Debian package of the whole system: `cmake --build build --target package`
# (after a release build) gives keb_<version>_amd64.deb with the programs,
# libkeb, its headers, the init script, the manual pages and a commented
# keb.conf under /opt/keb, /etc/opt/keb and /var/state/keb.
install(FILES ${CMAKE_SOURCE_DIR}/conf/keb.conf DESTINATION /etc/opt/keb
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY DESTINATION /var/state/keb
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                              GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keb)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "keb maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Active Directory membership for Unix hosts")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "keb joins a host to an Active Directory domain: libkeb (LDAP with SASL/GSSAPI, a local cache of directory users and groups, Heimdal Kerberos 5), the cache daemon kebcd, the administration tool kebtool and a login program with offline fall-back.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Files under /etc are the administrator's: dpkg keeps their changes.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/opt/keb/keb.conf\n")
if(EXISTS ${CMAKE_SOURCE_DIR}/kebcd/kebcd.init)
  file(APPEND ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/init.d/kebcd\n")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
# Absolute destinations (/opt/keb, /etc/opt/keb) are kept as they are.
set(CPACK_PACKAGING_INSTALL_PREFIX /)
include(CPack)
