// qln info: prints a .qln file's header and the domain grid of every depth.
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/file_header.h"
#include "stream/stream_format.h"

namespace qln::cli {
namespace {

void print_header(const StreamHeader& header) {
  std::printf("min_depth     %d\n", header.min_depth);
  std::printf("max_depth     %d\n", header.max_depth);
  std::printf("domain_step   %d\n", header.domain_step);
  std::printf("step_type     %d\n", header.step_type);
  std::printf("domain_type   %d\n", header.domain_type);
  std::printf("height        %d\n", header.height);
  std::printf("width         %d\n", header.width);
}

void print_grids(const StreamHeader& header) {
  std::printf("top_exponent  %d\n", top_exponent(header.height, header.width));
  std::printf("\n%5s %10s %11s %8s %11s %9s %12s %10s\n", "depth", "range_size", "domain_size",
              "row_step", "column_step", "row_count", "column_count", "index_bits");
  for (const DomainGrid& grid : derive_domain_grid(header)) {
    std::printf("%5d %10d %11d %8d %11d %9d %12d %10d\n", grid.depth, grid.range_size,
                grid.domain_size, grid.row_step, grid.column_step, grid.row_count,
                grid.column_count, grid.index_bits);
  }
}

}  // namespace

int run_info(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("usage: qln info FILE.qln\n", stderr);
    return kExitFailure;
  }
  StreamHeader header;
  switch (read_file_header(argv[0], &header)) {
    case FileHeaderRead::kCannotOpen:
      std::fprintf(stderr, "qln: cannot open '%s'\n", argv[0]);
      return kExitFailure;
    case FileHeaderRead::kTooShort:
      std::fprintf(stderr, "qln: '%s' is too short to hold a header\n", argv[0]);
      return kExitFailure;
    case FileHeaderRead::kRead:
      break;
  }
  print_header(header);
  std::string reason;
  if (!check_stream_header(header, &reason)) {
    std::fflush(stdout);
    std::fprintf(stderr, "qln: '%s' is not a valid compressed picture: %s\n", argv[0],
                 reason.c_str());
    return kExitFailure;
  }
  print_grids(header);
  return 0;
}

}  // namespace qln::cli
