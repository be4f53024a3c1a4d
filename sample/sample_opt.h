// Options of the procedural sample server: -f (a flag) and -p number, parsed
// by OptProc (declared with parms_t in server_ser.h) into a record that lives
// for the whole process.
//
//   parms_t parms;
//   OptProc(argc, argv, &parms);  // returns only for a good command line
//
// Anything else on the command line shows the usage text (Usage()) and exits
// with status 1.  Nothing resets the record, so a second OptProc starts from
// what the first one left: {f false, p 100} at first.
#pragma once

#include <msgkit/server/server_ser.h>
