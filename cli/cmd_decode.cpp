// qln decode: placeholder until its codec side lands.
#include <cstdio>

#include "cli/commands.h"

namespace qln::cli {

int run_decode(int, char**) {
  std::fputs("qln: decode is not available yet\n", stderr);
  return kExitFailure;
}

}  // namespace qln::cli
