# Procedural program service.

# The pr_ server callbacks.
msgkit_component(program_ser program_ser.cpp)
target_link_libraries(msgkit_program_ser PUBLIC msgkit::server_ser)

# The program's processing part: InitProgram, CloseProgram, Func.
# It supplies program_ser and calls nothing of it, so it does not link it:
# the link then keeps it after program_ser.
msgkit_component(program_proc program_proc.cpp)
target_link_libraries(msgkit_program_proc PUBLIC msgkit::protocol)

# Client side: pr_Func, pr_name and the connection helpers.
msgkit_component(program_lib program_lib.cpp)
target_link_libraries(msgkit_program_lib PUBLIC msgkit::platform PRIVATE msgkit::protocol)

msgkit_package(procedural-program DESCRIPTION "The procedural program service, for a server built on it"
  PARTS program_ser program_proc REQUIRES procedural)
msgkit_package(procedural-program-client DESCRIPTION "pr_Func, the procedural client of the program service"
  PARTS program_lib REQUIRES protocol platform)
