# Procedural generic server.  Each part is its own library, so that a service
# links its own processing part or option parser in place of the generic one.

# The se_ callbacks and the shared flag pp.  It calls OptProc and the
# processing functions that the executable supplies, so an executable names
# it before the libraries that supply them.
msgkit_component(server_ser server_ser.cpp)
target_link_libraries(msgkit_server_ser PUBLIC msgkit::server_fix msgkit::platform)

# The generic processing part: InitServer, CloseServer, Complete,
# CompleteByPulse, EventForDelivering and DeliverEvent.
msgkit_component(server_proc server_proc.cpp)
target_link_libraries(msgkit_server_proc PUBLIC msgkit::server_ser)

# OptProc for servers without options.
msgkit_component(server_opt server_opt.cpp)
target_link_libraries(msgkit_server_opt PUBLIC msgkit::server_ser PRIVATE msgkit::plain_usage)

# The entry of a procedural server (exit hook, signals, the five pointers).
msgkit_component(procedural_main procedural_main.cpp)
target_link_libraries(msgkit_procedural_main PUBLIC msgkit::platform PRIVATE msgkit::tools msgkit::server_fix)
