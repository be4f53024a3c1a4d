# Procedural engine: Run and the five callback pointers.
add_library(msgkit_server_fix STATIC ${CMAKE_CURRENT_LIST_DIR}/server_fix.cpp)
add_library(msgkit::server_fix ALIAS msgkit_server_fix)
target_include_directories(msgkit_server_fix PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/msgkit/engine>)
target_link_libraries(msgkit_server_fix PUBLIC msgkit::platform)
