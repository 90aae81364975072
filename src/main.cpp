// The program's entry point. Everything else lives in the host library, which the driver shares.
#include "lib/process_entry.hpp"

int main(int argc, char** argv) { return kb::start_program(argc, argv); }
