// druxchop's run: options, operands, the steps in their fixed order, the exit status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hostsvc/hostsvc.h"
#include "splitter.h"

int want_source_ref;
int want_script;
int want_overwrite;
int want_writers;
const char *source_name;
char *target_dir;
char *script_name;
int error_count;

namespace {

const char kUsage[] = "usage: druxchop [-krsw] [-j writers] filename [directory]\n";
const char kTerminalListing[] =
    "the unit listing is read from standard input, not a terminal: "
    "druxchop [-krsw] [-j writers] filename [directory] < listing\n";
// A process reports 0 to 255 only; a larger count must not wrap into success.
const int kHighestStatus = 255;
// The most writers that -j takes.
const int kMostWriters = 64;

// -j's number of writers: a decimal from 1 to kMostWriters, nothing else.
int writers_option(const char *text) {
  int value = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9' && value <= kMostWriters; p++) value = value * 10 + (*p - '0');
  if (p == text || *p != '\0' || value < 1 || value > kMostWriters)
    tool_fail("-j takes a number of writers from 1 to %d, not '%s'\n%s", kMostWriters, text,
              kUsage);
  return value;
}

void scan_options(int argc, char **argv) {
  int option;
  while ((option = getopt(argc, argv, "j:krsw")) != -1) {
    if (option == 'j') want_writers = writers_option(optarg);
    if (option == 'r') want_source_ref++;
    if (option == 's') want_script++;
    if (option == 'w') want_overwrite++;
    if (option == '?') tool_fail("%s", kUsage);
  }
}

void take_operands(int argc, char **argv) {
  if (optind >= argc) tool_fail("%s", kUsage);
  source_name = argv[optind++];
  if (optind >= argc) return;
  target_dir = splitter_copy(argv[optind]);
  if (!host_path_is_directory(target_dir)) tool_fail("%s is not a valid directory\n", target_dir);
}

// Reads the listing, fills the table and prints the plan: a line per unit read, up to a
// fault of the listing, which ends the run, or else all of them and an empty line. The plan
// is out before anything else is said.
void plan_the_split() {
  listing_text listing;
  listing_fault fault;
  int no_entry = 0;
  int read =
      take_unit_listing(&listing) && scan_taken_listing(&listing, target_dir, &fault, &no_entry);
  free_unit_listing(&listing);
  if (!read) tool_fail("unable to read the unit listing from standard input\n");
  if (no_entry) tool_fail("no unit entry found in the unit listing\n");
  for (int row = 1; row < next_row; row++) printf("   %s \n", unit_table.output_path[row]);
  if (fault.kind != listing_ok)
    tool_fail("unit listing line %lld: %s\n", static_cast<long long>(fault.line),
              listing_fault_text(fault.kind));
  printf("\n");
  fflush(stdout);
}

}  // namespace

void reset_splitter(void) {
  end_output_step();
  forget_output_identities();
  forget_script_index();
  free_unit_table();
  free(target_dir);
  free(script_name);
  script_name = NULL;
  want_source_ref = want_script = want_overwrite = want_writers = 0;
  source_name = NULL;
  target_dir = NULL;
  error_count = 0;
}

void run_splitter(int argc, char **argv) {
  reset_splitter();
  host_hold_standard_descriptors();
  scan_options(argc, argv);
  take_operands(argc, argv);
  // A listing is never typed: a terminal here means the redirection was forgotten.
  if (isatty(0)) tool_fail("%s", kTerminalListing);
  printf("splitting %s into: \n", source_name);
  plan_the_split();
  if (!want_overwrite) check_existing_outputs();
  if (want_script) script_name = make_script_name(source_name);
  check_output_aliases();
  whole_file_name_temporaries("druxchop");
  begin_output_step(want_overwrite || want_script);
  write_unit_files();
  if (want_script) write_compile_script();
  end_output_step();
  if (!tool_standard_output_ok()) error_count++;
  tool_exit(error_count < kHighestStatus ? error_count : kHighestStatus);
}
