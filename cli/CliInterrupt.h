// Ctrl+C (SIGINT) and SIGTERM as a request to stop the work in hand rather than the process.
#pragma once

// Makes SIGINT and SIGTERM request termination of the running work instead of ending the
// process; a second signal ends the process as usual.
void InstallInterruptHandler();

// True once SIGINT or SIGTERM has arrived. Safe on any thread.
bool InterruptRequested();
