/*
 * Hands the process arguments to run_main and returns its exit status.
 */
#include "bin/startup.h"

int main(int argc, char** argv) { return kelp::run_main(argc, argv); }
