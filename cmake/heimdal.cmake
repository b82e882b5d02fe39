# Heimdal Kerberos from Debian's heimdal-multidev. MIT Kerberos is installed on
# the same machines under the same library names (libkrb5.so); only the
# Heimdal directory may be searched, and tests/build checks the result.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HEIMDAL_KRB5 REQUIRED IMPORTED_TARGET heimdal-krb5)
pkg_check_modules(HEIMDAL_GSSAPI REQUIRED IMPORTED_TARGET heimdal-gssapi)

set(HEIMDAL_LIBDIR /usr/lib/x86_64-linux-gnu/heimdal)
set(HEIMDAL_INCLUDE /usr/include/heimdal)

add_library(heimdal INTERFACE)
target_include_directories(heimdal SYSTEM INTERFACE ${HEIMDAL_INCLUDE})
foreach(lib krb5 gssapi asn1 roken hcrypto heimbase wind hx509 com_err)
  if(EXISTS ${HEIMDAL_LIBDIR}/lib${lib}.so)
    target_link_libraries(heimdal INTERFACE ${HEIMDAL_LIBDIR}/lib${lib}.so)
  endif()
endforeach()
