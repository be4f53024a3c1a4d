# Procedural generic server.  Each part is its own library, so that a service
# links its own processing part or option parser in place of the generic one.

# The se_ callbacks and the shared flag pp.  It calls OptProc and the
# processing functions that the executable supplies, so an executable names
# it before the libraries that supply them.
msgkit_component(server_ser server_ser.cpp)
target_link_libraries(msgkit_server_ser PUBLIC msgkit::server_fix msgkit::platform)
if(BUILD_SHARED_LIBS)
  # The libraries that supply those functions are needed by this one, not
  # by the executable, which --as-needed would then leave out.
  target_link_options(msgkit_server_ser INTERFACE "LINKER:--no-as-needed")
endif()

# The generic processing part: InitServer, CloseServer, Complete,
# CompleteByPulse, EventForDelivering and DeliverEvent.  Like server_opt it
# supplies server_ser and calls nothing of it, so it does not link it: a
# static link then keeps it after server_ser.
msgkit_component(server_proc server_proc.cpp)
target_link_libraries(msgkit_server_proc PUBLIC msgkit::protocol msgkit::platform)

# OptProc for servers without options.
msgkit_component(server_opt server_opt.cpp)
target_link_libraries(msgkit_server_opt PUBLIC msgkit::protocol PRIVATE msgkit::plain_usage)

# The entry of a procedural server (exit hook, signals, the five pointers).
msgkit_component(procedural_main procedural_main.cpp)
target_link_libraries(msgkit_procedural_main PUBLIC msgkit::platform PRIVATE msgkit::tools msgkit::server_fix)

# A procedural server: the callback module first, then the parts it calls
# unless the service brings its own, then the entry and the engine.
msgkit_package(procedural DESCRIPTION "Message-passing servers: the procedural kit"
  PARTS server_ser server_proc server_opt procedural_main server_fix plain_usage tools
  REQUIRES protocol platform)
