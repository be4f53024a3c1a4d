# What `cmake --install` puts under the prefix, beside the executables that
# each folder installs itself:
#   include/msgkit/ipc.h             the platform layer
#   include/msgkit/<folder>/*.h      the kit's headers, one folder per layer
#   lib/libmsgkit_*.a                the kit's libraries
#   lib/cmake/msgkit/                find_package(msgkit): targets msgkit::<part>
#   lib/pkgconfig/msgkit.pc          the class-based kit for other build systems
#
# The kit's headers include each other by bare file name ("IServer.h"), so
# every library carries its own folder as an include directory, in the build
# tree and installed alike; linking msgkit::iprogram thus also brings in the
# folder of IServer.h.  Included last by the top CMakeLists.txt, when every
# target exists.

include(CMakePackageConfigHelpers)

set(MSGKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/msgkit)

# Every library a client or a server may link, and those they pull in.
set(msgkit_libraries
  platform protocol
  engine server_fix
  tools plain_usage
  iserver pserver oserver sserver server_ser server_proc server_opt
  iprogram pprogram oprogram sprogram program_ser program_proc program_lib
  isample osample sample_opt sample_ser sample_proc)

set(msgkit_library_targets "")
foreach(part ${msgkit_libraries})
  if(NOT TARGET msgkit_${part})
    message(FATAL_ERROR "MsgkitInstall: no library msgkit_${part}")
  endif()
  # Installed as msgkit::<part>, the same name the build tree's aliases use.
  set_target_properties(msgkit_${part} PROPERTIES EXPORT_NAME ${part})
  list(APPEND msgkit_library_targets msgkit_${part})
endforeach()

install(TARGETS ${msgkit_library_targets} EXPORT msgkitTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES ${PROJECT_SOURCE_DIR}/platform/include/msgkit/ipc.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/msgkit)
foreach(folder engine server tools program sample)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/msgkit/${folder}
    FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT msgkitTargets NAMESPACE msgkit:: DESTINATION ${MSGKIT_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/msgkitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/msgkitConfig.cmake
  INSTALL_DESTINATION ${MSGKIT_CMAKE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/msgkitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/msgkitConfig.cmake ${PROJECT_BINARY_DIR}/msgkitConfigVersion.cmake
  DESTINATION ${MSGKIT_CMAKE_DIR})

# The prefix is found from the file's own place, so that an install with
# `cmake --install --prefix` elsewhere still works.
file(RELATIVE_PATH MSGKIT_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" MSGKIT_PC_TO_PREFIX "${MSGKIT_PC_TO_PREFIX}")
# pkg-config has no link order of its own: the libraries are listed so that
# each comes before the ones it needs.
set(MSGKIT_PC_INCLUDES "-I\${includedir}")
set(MSGKIT_PC_LIBS "")
foreach(part iprogram isample sprogram pprogram oprogram osample sserver oserver pserver engine
             iserver tools platform)
  string(APPEND MSGKIT_PC_LIBS " -lmsgkit_${part}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/msgkit.pc.in ${PROJECT_BINARY_DIR}/msgkit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/msgkit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
