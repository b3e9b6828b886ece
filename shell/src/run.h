// Entry of the desktop shell. Each platform backend implements it by handing
// its window system to run_application (lifecycle/app_lifecycle.h); returns
// the process exit code.
#pragma once

namespace lumenary {
int run(int argc, char** argv);
}
