// Entry of the desktop shell: builds the application and runs its event loop.
// Each platform backend implements it; returns the process exit code.
#pragma once

namespace lumenary {
int run(int argc, char** argv);
}
