// Process entry point: everything happens in dorv::main::main.
int dorv_process_main(int argc, char** argv);
int main(int argc, char** argv) { return dorv_process_main(argc, argv); }
