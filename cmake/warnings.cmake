# Warnings of every build, and -Werror for CI (scripts/test-all.sh turns
# KEB_WERROR on; a user's build of a release with a newer compiler should not
# fail on a warning that compiler added).
option(KEB_WERROR "Treat compiler warnings as errors (CI)" OFF)

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(KEB_WERROR)
  add_compile_options(-Werror)
endif()

# GCC 12 warns -Wrestrict inside libstdc++'s string code (bits/char_traits.h)
# where, after inlining at -O2, a string is built as "literal" + std::string
# or assigned a short literal (GCC bug 105329): the copies it names cannot
# overlap. The option is turned off for the files where it fires, nowhere
# else, so a real overlap elsewhere is still reported. A file that starts to
# trip over it goes into this list (path from the top of the tree).
# Called at the end of the top CMakeLists.txt: the property is set in the
# scope of the directories whose targets compile the files.
function(keb_gcc_restrict_false_positives)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12)
    return()
  endif()
  set(files
    lib/core/krb5_additions.cpp
    kebcd/group_refresh.cpp
    kebcd/user_refresh.cpp
    tests/cache/kebdb_format_test.cpp
    tests/cache/kebdb_test.cpp
    tests/ldap/ber_decode_test.cpp
    tests/login/domain/login_session_test.cpp
    tests/system/domain/join_test.cpp
    bench/cache_store.cpp)
  get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/)
  set_property(SOURCE ${files} DIRECTORY ${dirs} APPEND PROPERTY COMPILE_OPTIONS -Wno-restrict)
endfunction()
