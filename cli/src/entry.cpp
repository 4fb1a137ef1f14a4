// Process entry point: everything happens in the frame (main/frame.cpp).
#include "main/frame.hpp"

int main(int argc, char** argv) { return dorv::main::process_start(argc, argv); }
