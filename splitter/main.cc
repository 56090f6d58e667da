// druxchop: splits an Ada source into one file per compilation unit.
#include "splitter.h"

int main(int argc, char **argv) {
  run_splitter(argc, argv);
}
