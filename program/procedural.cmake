# Procedural program service.

# The pr_ server callbacks.
add_library(msgkit_program_ser STATIC ${CMAKE_CURRENT_LIST_DIR}/program_ser.cpp)
add_library(msgkit::program_ser ALIAS msgkit_program_ser)
target_include_directories(msgkit_program_ser PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/msgkit/program>)
target_link_libraries(msgkit_program_ser PUBLIC msgkit::server_ser)

# The program's processing part: InitProgram, CloseProgram, Func.
add_library(msgkit_program_proc STATIC ${CMAKE_CURRENT_LIST_DIR}/program_proc.cpp)
add_library(msgkit::program_proc ALIAS msgkit_program_proc)
target_link_libraries(msgkit_program_proc PUBLIC msgkit::program_ser)

# Client side: pr_Func, pr_name and the connection helpers.
add_library(msgkit_program_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/program_lib.cpp)
add_library(msgkit::program_lib ALIAS msgkit_program_lib)
target_include_directories(msgkit_program_lib
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/msgkit/program>
  PRIVATE ${PROJECT_SOURCE_DIR}/server)
target_link_libraries(msgkit_program_lib PUBLIC msgkit::platform)
