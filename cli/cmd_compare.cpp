// qln compare A.png B.png [--json]: the PSNR, MSE, SSIM and largest difference
// of two pictures of the same size (through the public API), their grey
// levels read as qln encode reads them.
#include <cstdio>
#include <string>
#include <vector>

#include "io/png_image.h"
#include "commands.h"
#include "messages.h"
#include "metrics_text.h"
#include "picture_input.h"
#include "progress_bar.h"
#include "quilloran/quilloran.h"

namespace qln::cli {
namespace {

quilloran::GreyView view_of(const GreyImage& picture) {
  return quilloran::GreyView{picture.data(), picture.width(), picture.height(), picture.width()};
}

}  // namespace

int run_compare(const CompareOptions& options) {
  const std::string first_name = shown_input(options.first);
  const std::string second_name = shown_input(options.second);
  if (options.first == kStandardStream && options.second == kStandardStream) {
    return fail("cannot read", first_name, "it can give only one of the two pictures");
  }
  ProgressBar bar("comparing", true);
  std::vector<FileIdentity> inputs;
  std::string reason;
  GreyImage first;
  if (!read_grey_input(options.first, options.reading, PngLimits(), &first, &inputs, &reason)) {
    return fail("cannot read", first_name, reason);
  }
  GreyImage second;
  if (!read_grey_input(options.second, options.reading, PngLimits(), &second, &inputs, &reason)) {
    return fail("cannot read", second_name, reason);
  }

  quilloran::Observer observer;
  observer.progress = bar.hook();
  const quilloran::CompareResult result =
      quilloran::compare(view_of(first), view_of(second), observer);
  bar.finish();
  if (!result.ok()) {
    return fail("cannot compare", first_name + " with " + second_name, result.error.message);
  }
  const quilloran::Comparison& metrics = result.comparison;
  const std::string text = options.json ? metrics_json(metrics) : metrics_lines(metrics);
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace qln::cli
