// qln compare A.png B.png [--json]: the PSNR, MSE, SSIM and largest difference
// of two pictures of the same size, their grey levels read as qln encode reads them.
#include <cstdio>
#include <string>
#include <vector>

#include "app/png_image.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/metrics_text.h"
#include "cli/picture_input.h"
#include "cli/progress_bar.h"
#include "metrics/picture_metrics.h"

namespace qln::cli {
namespace {

GrayView view_of(const GrayPicture& picture) {
  return GrayView{picture.data(), picture.width(), picture.height(), picture.width()};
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
  GrayPicture first;
  if (!read_gray_input(options.first, options.reading, PngLimits(), &first, &inputs,
                       &reason)) {
    return fail("cannot read", first_name, reason);
  }
  GrayPicture second;
  if (!read_gray_input(options.second, options.reading, PngLimits(), &second, &inputs,
                       &reason)) {
    return fail("cannot read", second_name, reason);
  }

  PictureMetrics metrics;
  const MetricsResult result =
      compare_pictures(view_of(first), view_of(second), &metrics, bar.hook());
  bar.finish();
  if (result != MetricsResult::kDone) {
    return fail("cannot compare", first_name + " with " + second_name,
                metrics_refusal(result, first.width(), first.height(), second.width(),
                                second.height()));
  }
  const std::string text = options.json ? metrics_json(metrics) : metrics_lines(metrics);
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace qln::cli
