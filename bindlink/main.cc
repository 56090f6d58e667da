// druxbindlink: binds an Ada main program and links it with the run-time library.
#include "bindlink.h"

int main(int argc, char **argv) {
  run_bindlink(argc, argv);
}
