# keb_program(NAME DESTINATION): one program folder beside lib/.
#   <name>/*.cpp except main.cpp  -> keb_<name>_program (static, no libkeb linked
#                                    in, so the program links the shared library
#                                    and its tests the static one)
#   <name>/main.cpp               -> the program, linked with libkeb.so.1
# tests/<name>/ reach keb_<name>_program and the program's own headers, and get
# the built program's path as KEB_<NAME>_PATH.
function(keb_program name destination)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  # Weak stand-ins (unavailable.cpp, *_standin.cpp) get an archive of their own, linked
  # after the program's: the linker takes an archive member only for a symbol
  # still undefined, so a stand-in pulled from the same archive first would
  # keep the command's own file out of the link.
  set(standins ${sources})
  list(FILTER standins INCLUDE REGEX "/(unavailable|[a-z0-9_]+_standin)\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/(unavailable|[a-z0-9_]+_standin)\\.cpp$")
  if(sources)
    add_library(keb_${name}_program STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(keb_${name}_program INTERFACE)
    set(scope INTERFACE)
  endif()
  set(includes ${CMAKE_CURRENT_SOURCE_DIR}
    $<TARGET_PROPERTY:keb_ldap,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:keb_cache,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:keb_core,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:keb_common,INTERFACE_INCLUDE_DIRECTORIES>)
  target_include_directories(keb_${name}_program ${scope} ${includes})
  target_include_directories(keb_${name}_program SYSTEM ${scope} ${HEIMDAL_INCLUDE})
  if(standins)
    add_library(keb_${name}_standins STATIC ${standins})
    target_include_directories(keb_${name}_standins PRIVATE ${includes})
    target_include_directories(keb_${name}_standins SYSTEM PRIVATE ${HEIMDAL_INCLUDE})
    target_link_libraries(keb_${name}_program ${scope} keb_${name}_standins)
  endif()
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(${name} PRIVATE keb_${name}_program keb heimdal ${ARGN})
  install(TARGETS ${name} RUNTIME DESTINATION ${destination})
endfunction()
