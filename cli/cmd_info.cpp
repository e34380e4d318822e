// qln info: prints a .qln file's header, its size and ratio, the domain grid of every depth (format
// 1), and the file's format.
#include <cstdio>
#include <string>

#include "commands.h"
#include "messages.h"
#include "qln_input.h"
#include "quilloran/quilloran.h"

namespace qln::cli {
namespace {

// A format-2 header: no depths and no domain grids, but its block sizes,
// mean step, scale precision and edge filter.
void print_header2(const quilloran::Header& header) {
  std::printf("format        %d\n", header.format);
  std::printf("width         %d\n", header.width);
  std::printf("height        %d\n", header.height);
  std::printf("largest_block %d\n", header.largest_block);
  std::printf("smallest_block %d\n", header.smallest_block);
  std::printf("mean_step     %d\n", header.mean_step);
  std::printf("scale_bits    %d\n", header.scale_bits);
  std::printf("filter        %d\n", header.filter);
}

void print_header(const quilloran::Header& header) {
  std::printf("min_depth     %d\n", header.min_depth);
  std::printf("max_depth     %d\n", header.max_depth);
  std::printf("domain_step   %d\n", header.domain_step);
  std::printf("step_type     %d\n", header.step_type);
  std::printf("domain_type   %d\n", header.domain_type);
  std::printf("height        %d\n", header.height);
  std::printf("width         %d\n", header.width);
}

// The file's size against the picture's pixel count (one byte per pixel),
// the ratio as the encoder's statistics line gives it.
void print_size(const quilloran::Header& header, std::size_t file_bytes) {
  const long long pixels = static_cast<long long>(header.height) * header.width;
  std::printf("file_bytes    %zu\n", file_bytes);
  std::printf("pixels        %lld\n", pixels);
  std::printf("ratio         %f\n", static_cast<double>(pixels) / static_cast<double>(file_bytes));
}

void print_grids(const quilloran::GridsResult& layout) {
  std::printf("top_exponent  %d\n", layout.top_exponent);
  std::printf("\n%5s %10s %11s %8s %11s %9s %12s %10s\n", "depth", "range_size", "domain_size",
              "row_step", "column_step", "row_count", "column_count", "index_bits");
  for (const quilloran::DomainGrid& grid : layout.grids) {
    std::printf("%5d %10d %11d %8d %11d %9d %12d %10d\n", grid.depth, grid.range_size,
                grid.domain_size, grid.row_step, grid.column_step, grid.row_count,
                grid.column_count, grid.index_bits);
  }
}

}  // namespace

int run_info(const InfoOptions& options) {
  QlnInput input;
  std::string reason;
  switch (read_qln_input(options.input, &input, &reason)) {
    case QlnRead::kCannotRead:
      return fail("cannot read", shown_input(options.input), reason);
    case QlnRead::kNotQln:
      return fail("cannot read the header of", shown_input(options.input), reason);
    case QlnRead::kRead:
      break;
  }
  if (input.header.format == quilloran::kFormat2) {
    print_header2(input.header);
    print_size(input.header, input.bytes.size());
    return 0;
  }
  // The header was accepted as it was read: only a lack of memory stops its grids.
  const quilloran::GridsResult layout = quilloran::domain_grids(input.header);
  if (!layout.ok()) {
    return fail("cannot read the header of", shown_input(options.input), layout.error.message);
  }
  print_header(input.header);
  print_size(input.header, input.bytes.size());
  print_grids(layout);
  std::printf("format        %d\n", input.header.format);
  return 0;
}

}  // namespace qln::cli
