# Procedural program service.

# The pr_ server callbacks.
msgkit_component(program_ser program_ser.cpp)
target_link_libraries(msgkit_program_ser PUBLIC msgkit::server_ser)

# The program's processing part: InitProgram, CloseProgram, Func.
msgkit_component(program_proc program_proc.cpp)
target_link_libraries(msgkit_program_proc PUBLIC msgkit::program_ser)

# Client side: pr_Func, pr_name and the connection helpers.
msgkit_component(program_lib program_lib.cpp)
target_link_libraries(msgkit_program_lib PUBLIC msgkit::platform PRIVATE msgkit::protocol)
