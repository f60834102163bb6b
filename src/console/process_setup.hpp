// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the console's process sets up before it runs, where systems differ: the stop signals (Ctrl+C,
// a request to terminate), the arguments in UTF-8, the terminal's text encoding.

#include <functional>
#include <string>
#include <vector>

namespace morvik::console {

// Keeps the stop signals from every thread the program starts from now on; call before any other
// thread starts. Broken pipes no longer end the process either.
void HoldStopSignals();

// From now on each stop signal calls `onStop` (true for a request to terminate, false for Ctrl+C),
// on a thread of its own, never on one of the program's working threads.
void DeliverStopSignals(std::function<void(bool terminate)> onStop);

// The program's arguments without its name, in UTF-8 whatever the system's code page.
std::vector<std::string> ArgumentsOf(int argc, char** argv);

// The name the program was started by, in UTF-8 (its usage text shows it).
std::string ProgramNameOf(int argc, char** argv);

// Whether fd is an open descriptor of this process.
bool IsOpenDescriptor(int fd);

// Whether a link can be opened in a browser here (a graphical session).
bool HasBrowser();

// The terminal shows UTF-8 and understands the cursor controls the transient line uses.
void PrepareTerminalOutput();

}  // namespace morvik::console
