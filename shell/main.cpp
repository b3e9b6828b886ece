/*
 * Passes the arguments to lumenary::run and returns its exit status.
 */
#include "src/run.h"

int main(int argc, char** argv) { return lumenary::run(argc, argv); }
