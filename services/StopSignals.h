#pragma once

namespace platform {

// SIGTERM, SIGINT and SIGHUP as a request to stop, as a user's quit would be:
// the first of them sets a flag and makes a pipe readable, so a loop that
// watches either can wind its work down; a second one ends the process the
// usual way, for when stopping itself hangs.
class StopSignals {
public:
    // Installs the handlers, once per process; later calls do nothing. False
    // when the pipe or a handler cannot be set up.
    static bool install();
    // Whether one of the signals has arrived since install().
    static bool received();
    // The pipe's reading end: readable once a signal has arrived. -1 before install().
    static int descriptor();
};

}  // namespace platform
