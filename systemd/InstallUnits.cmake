# Run by `cmake --install` (see CMakeLists.txt beside it): writes the unit
# files for the executables of the prefix being installed to, then installs
# them with the sysusers.d and tmpfiles.d entries under
# <prefix>/<datadir>/msgkit/systemd/.
foreach(var MSGKIT_UNIT_BINDIR_PART MSGKIT_UNIT_DATADIR_PART)
  if(IS_ABSOLUTE "${${var}}")
    set(${var}_FULL "${${var}}")
  else()
    set(${var}_FULL "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
set(MSGKIT_UNIT_BINDIR "${MSGKIT_UNIT_BINDIR_PART_FULL}")
set(dest "${MSGKIT_UNIT_DATADIR_PART_FULL}/msgkit/systemd")
file(READ "${MSGKIT_UNIT_SOURCE_DIR}/sandbox.conf" MSGKIT_UNIT_SANDBOX)
foreach(kind system user)
  string(TOUPPER ${kind} upper)
  foreach(unit ${MSGKIT_${upper}_UNITS})
    configure_file("${MSGKIT_UNIT_SOURCE_DIR}/${unit}.in" "${MSGKIT_UNIT_WORK_DIR}/${kind}/${unit}" @ONLY)
    file(INSTALL DESTINATION "${dest}/${kind}" TYPE FILE FILES "${MSGKIT_UNIT_WORK_DIR}/${kind}/${unit}")
  endforeach()
endforeach()
file(INSTALL DESTINATION "${dest}/sysusers.d" TYPE FILE
     RENAME msgkit.conf FILES "${MSGKIT_UNIT_SOURCE_DIR}/msgkit.sysusers")
file(INSTALL DESTINATION "${dest}/tmpfiles.d" TYPE FILE
     RENAME msgkit.conf FILES "${MSGKIT_UNIT_SOURCE_DIR}/msgkit.tmpfiles")
