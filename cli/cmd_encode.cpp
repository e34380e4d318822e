// qln encode: placeholder until its codec side lands.
#include <cstdio>

#include "cli/commands.h"

namespace qln::cli {

int run_encode(int, char**) {
  std::fputs("qln: encode is not available yet\n", stderr);
  return kExitFailure;
}

}  // namespace qln::cli
