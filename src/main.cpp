/*
 * Hands the command line to app::main_entry; if that returns, the exit status is 0.
 */
#include "app/main_entry.hpp"

int main(int argc, char** argv) { app::main_entry(argc, argv); }
