// SIGTERM, SIGINT and SIGHUP end a GUI program's message loop like a quit request instead
// of killing it, so its window's end runs: a running job is stopped and waited for, its
// partial output removed, its sockets closed.
#pragma once

class QCoreApplication;

// Call once, after the application object exists. Safe against signals that arrive at
// any moment: the handler only writes a byte into a pipe the message loop watches.
void QuitOnTerminationRequest(QCoreApplication& application);

// Runs the message loop (QCoreApplication::exec) unless a termination request was already
// taken in: one that came while the window was being set up (which processes events before
// the loop runs) would otherwise find no loop to end, and be lost.
void ExecUnlessTerminated();
