# Procedural generic server.  Each part is its own library, so that a service
# links its own processing part or option parser in place of the generic one.

# The se_ callbacks and the shared flag pp.  It calls OptProc and the
# processing functions that the executable supplies, so an executable names
# it before the libraries that supply them.
add_library(msgkit_server_ser STATIC ${CMAKE_CURRENT_LIST_DIR}/server_ser.cpp)
add_library(msgkit::server_ser ALIAS msgkit_server_ser)
target_include_directories(msgkit_server_ser PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/msgkit/server>)
target_link_libraries(msgkit_server_ser PUBLIC msgkit::server_fix msgkit::platform)

# The generic processing part: InitServer, CloseServer, Complete,
# CompleteByPulse, EventForDelivering and DeliverEvent.
add_library(msgkit_server_proc STATIC ${CMAKE_CURRENT_LIST_DIR}/server_proc.cpp)
add_library(msgkit::server_proc ALIAS msgkit_server_proc)
target_link_libraries(msgkit_server_proc PUBLIC msgkit::server_ser)

# OptProc for servers without options.
add_library(msgkit_server_opt STATIC ${CMAKE_CURRENT_LIST_DIR}/server_opt.cpp)
add_library(msgkit::server_opt ALIAS msgkit_server_opt)
target_link_libraries(msgkit_server_opt PUBLIC msgkit::server_ser PRIVATE msgkit::plain_usage)
