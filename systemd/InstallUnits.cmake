# Run by `cmake --install` (see CMakeLists.txt beside it): writes the unit
# files for the executables of the prefix being installed to, with the
# sysusers.d and tmpfiles.d entries, under <prefix>/<datadir>/msgkit/systemd/.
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
# Written straight to their place, as file(INSTALL) would put them: installs
# to other prefixes may run at the same time from the same build tree.
foreach(kind system user)
  string(TOUPPER ${kind} upper)
  foreach(unit ${MSGKIT_${upper}_UNITS})
    file(READ "${MSGKIT_UNIT_SOURCE_DIR}/${unit}.in" text)
    string(CONFIGURE "${text}" text @ONLY)
    set(path "${dest}/${kind}/${unit}")
    message(STATUS "Installing: $ENV{DESTDIR}${path}")
    file(WRITE "$ENV{DESTDIR}${path}" "${text}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
  endforeach()
endforeach()
file(INSTALL DESTINATION "${dest}/sysusers.d" TYPE FILE
     RENAME msgkit.conf FILES "${MSGKIT_UNIT_SOURCE_DIR}/msgkit.sysusers")
file(INSTALL DESTINATION "${dest}/tmpfiles.d" TYPE FILE
     RENAME msgkit.conf FILES "${MSGKIT_UNIT_SOURCE_DIR}/msgkit.tmpfiles")
