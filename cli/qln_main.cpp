// qln: command-line front end of the codec; dispatches to one subcommand.
#include <cstdio>
#include <cstring>

#include "cli/commands.h"

namespace {

struct Command {
  const char* name;
  const char* usage;
  int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"info", "qln info FILE.qln", qln::cli::run_info},
    {"encode", "qln encode IN.png OUT.qln", qln::cli::run_encode},
    {"decode", "qln decode IN.qln OUT.png [--into BASE.png]", qln::cli::run_decode},
};

int print_usage() {
  std::fputs("usage:\n", stderr);
  for (const Command& command : kCommands) std::fprintf(stderr, "  %s\n", command.usage);
  return qln::cli::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return print_usage();
  for (const Command& command : kCommands) {
    if (std::strcmp(argv[1], command.name) == 0) return command.run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "qln: unknown command '%s'\n", argv[1]);
  return print_usage();
}
