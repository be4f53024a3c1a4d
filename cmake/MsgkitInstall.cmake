# What `cmake --install` puts under the prefix, beside the executables that
# each folder installs itself:
#   include/msgkit/ipc.h, version.h   the platform layer, the kit's version
#   include/msgkit/<folder>/*.h       the kit's headers, one folder per layer
#   lib/libmsgkit_*                   every component, static or shared
#   lib/cmake/msgkit/                 find_package(msgkit COMPONENTS ...), with
#                                     msgkit_attach_usage and the interface functions
#   share/msgkit/interfaces/          the kit's descriptions, for services that extend them
#   lib/pkgconfig/msgkit*.pc          one file per package
#
# The packages are those that msgkit_package() defined; their parts are the
# libraries installed, and every component must belong to one.  Included
# last by the top CMakeLists.txt, when every target exists.

include(CMakePackageConfigHelpers)

set(MSGKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/msgkit)
set(MSGKIT_INTERFACE_DIR ${CMAKE_INSTALL_DATADIR}/msgkit/interfaces)
set(MSGKIT_INTERFACE_TOOL ${CMAKE_INSTALL_BINDIR}/msgkit-interface)

get_property(msgkit_packages GLOBAL PROPERTY MSGKIT_PACKAGES)
set(msgkit_installed "")
foreach(package ${msgkit_packages})
  get_property(parts GLOBAL PROPERTY MSGKIT_PACKAGE_${package}_PARTS)
  list(APPEND msgkit_installed ${parts})
  if(NOT package IN_LIST parts)
    list(APPEND msgkit_installed ${package})  # its umbrella target
  endif()
endforeach()
list(REMOVE_DUPLICATES msgkit_installed)
get_property(components GLOBAL PROPERTY MSGKIT_COMPONENTS)
foreach(component ${components})
  if(NOT component IN_LIST msgkit_installed)
    message(FATAL_ERROR "MsgkitInstall: the component ${component} belongs to no package")
  endif()
endforeach()

set(msgkit_library_targets "")
foreach(part ${msgkit_installed})
  # Installed as msgkit::<part>, the same name the build tree's aliases use.
  set_target_properties(msgkit_${part} PROPERTIES EXPORT_NAME ${part})
  get_target_property(type msgkit_${part} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    # 0.x: a new minor version may change the interface, so it is in the
    # SONAME.
    set_target_properties(msgkit_${part} PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  endif()
  list(APPEND msgkit_library_targets msgkit_${part})
endforeach()

install(TARGETS ${msgkit_library_targets} EXPORT msgkitTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES ${PROJECT_SOURCE_DIR}/platform/include/msgkit/ipc.h ${PROJECT_SOURCE_DIR}/platform/include/msgkit/relay.h
              ${PROJECT_SOURCE_DIR}/platform/include/msgkit/monitor.h
              ${MSGKIT_BUILD_INCLUDE_DIR}/msgkit/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/msgkit)
get_property(private_headers GLOBAL PROPERTY MSGKIT_PRIVATE_HEADERS)
foreach(folder engine server tools program sample)
  file(GLOB headers RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${folder}/*.h)
  list(REMOVE_ITEM headers ${private_headers})
  list(TRANSFORM headers PREPEND ${PROJECT_SOURCE_DIR}/)
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/msgkit/${folder})
endforeach()

install(EXPORT msgkitTargets NAMESPACE msgkit:: DESTINATION ${MSGKIT_CMAKE_DIR})
set(MSGKIT_PACKAGE_NAMES ${msgkit_packages})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/msgkitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/msgkitConfig.cmake
  INSTALL_DESTINATION ${MSGKIT_CMAKE_DIR}
  PATH_VARS MSGKIT_INTERFACE_DIR MSGKIT_INTERFACE_TOOL)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/msgkitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
# MsgkitUsage.cmake and MsgkitInterface.cmake give a user's executables
# their usage text and checked description too.
install(FILES ${PROJECT_BINARY_DIR}/msgkitConfig.cmake ${PROJECT_BINARY_DIR}/msgkitConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/MsgkitUsage.cmake ${CMAKE_CURRENT_LIST_DIR}/MsgkitInterface.cmake
  DESTINATION ${MSGKIT_CMAKE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/server/server.interface ${PROJECT_SOURCE_DIR}/program/program.interface
              ${PROJECT_SOURCE_DIR}/sample/sample.interface
  DESTINATION ${MSGKIT_INTERFACE_DIR})

# pkg-config: the prefix is found from the file's own place, so that an
# install with `cmake --install --prefix` elsewhere still works.
file(RELATIVE_PATH MSGKIT_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" MSGKIT_PC_TO_PREFIX "${MSGKIT_PC_TO_PREFIX}")
function(msgkit_pc_name package out)
  if(package STREQUAL "kit")
    set(${out} msgkit PARENT_SCOPE)
  else()
    set(${out} msgkit-${package} PARENT_SCOPE)
  endif()
endfunction()
foreach(package ${msgkit_packages})
  get_property(MSGKIT_PC_DESCRIPTION GLOBAL PROPERTY MSGKIT_PACKAGE_${package}_DESCRIPTION)
  get_property(parts GLOBAL PROPERTY MSGKIT_PACKAGE_${package}_PARTS)
  get_property(requires GLOBAL PROPERTY MSGKIT_PACKAGE_${package}_REQUIRES)
  msgkit_pc_name(${package} MSGKIT_PC_NAME)
  set(MSGKIT_PC_REQUIRES "")
  foreach(required ${requires})
    msgkit_pc_name(${required} name)
    list(APPEND MSGKIT_PC_REQUIRES ${name})
  endforeach()
  list(JOIN MSGKIT_PC_REQUIRES " " MSGKIT_PC_REQUIRES)
  # Requires come after Libs on the link line, so each file's own parts
  # come before the libraries they need.
  set(MSGKIT_PC_LIBS "")
  foreach(part ${parts})
    get_target_property(type msgkit_${part} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      string(APPEND MSGKIT_PC_LIBS " -lmsgkit_${part}")
    endif()
    # Linker options the part asks of its users come before the libraries.
    get_property(options TARGET msgkit_${part} PROPERTY INTERFACE_LINK_OPTIONS)
    foreach(option ${options})
      string(REGEX REPLACE "^LINKER:" "-Wl," option "${option}")
      string(PREPEND MSGKIT_PC_LIBS " ${option}")
    endforeach()
  endforeach()
  if(MSGKIT_PC_LIBS)
    set(MSGKIT_PC_LIBS "-L\${libdir}${MSGKIT_PC_LIBS}")
  endif()
  if("platform" IN_LIST parts)
    string(APPEND MSGKIT_PC_LIBS " -pthread${MSGKIT_PC_EXTRA_LIBS}")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/msgkit.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${MSGKIT_PC_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${MSGKIT_PC_NAME}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
