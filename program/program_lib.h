// Procedural program service, client side.
//
//   int coid = pr_Open();          // connects to the server named pr_name
//   if (coid == -1) err(1, "%s", pr_name);
//   int status = pr_Func(coid);    // 0, or -1 with errno
//   pr_Close(coid);
#pragma once

// The name that the "program" server attaches.
extern const char* pr_name;

// Sends MSG_FUNC on `coid`, an open connection to the server.  Returns the
// server's reply status, or -1 (errno set) when the send fails; the result
// is also kept for pr_Rc.  Neither opens nor closes the connection.
int pr_Func(int coid);

// The result of the last pr_Func (0 before the first).
int pr_Rc();

// Opens a connection to the server named pr_name: a coid, or -1 with errno
// (ENOENT: no such server).
int pr_Open();
// Closes a connection that pr_Open opened.  Returns 0, or -1 with errno.
int pr_Close(int coid);
