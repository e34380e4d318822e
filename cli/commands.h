// The qln subcommands; each returns the process exit status.
#pragma once

namespace qln::cli {

// Exit status of a command refused for bad input or a failed operation.
constexpr int kExitFailure = 2;

int run_info(int argc, char** argv);
int run_encode(int argc, char** argv);
int run_decode(int argc, char** argv);

}  // namespace qln::cli
