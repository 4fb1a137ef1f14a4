// Temporary frame until the runtime lands: prints the version and help only.
#include <cstdio>
#include <cstring>
int dorv_process_main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "-V"))) {
    std::printf("dorv %s\n", DORV_VERSION);
    return 0;
  }
  std::fprintf(stderr, "Error: this command is not built yet\n");
  return 1;
}
