// stream2_tool: the format-2 encoder and decoder from the command line, for
// the model's agreement test (the test suite's own tool, not installed).
//
//   stream2_tool encode PICTURE.pgm STREAM [bytes=N] [lambda=X] [effort=E] [threads=T]
//                [top=LOG2] [min=LOG2] [dc=STEP] [scale_bits=B] [squares=1] [refine=ROUNDS]
//                [steps=0|1] [wide=0|1] [residual=0|1] [ratio=X] [gradients=0|1]
//   (steps: mean steps by block size, header flag bit 0; wide: the filter's
//   wide thresholds in place of the narrow ones, flag bit 1; residual: the
//   transform-coded correction, flag bit 2, its multiplier `ratio` times
//   lambda (0: chosen); gradients: flat leaves with a plane, flag bit 3; all
//   1 unless given)
//   stream2_tool decode STREAM PICTURE.pgm ZOOM ITERATIONS
//
// Pictures are binary PGM (P5, maximum 255). Exit status 0 on success, 1 when
// the encoder fails or the decoder refuses the stream (the reason on standard
// error), 2 for a usage or file error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/decode_stream2.h"
#include "encoder/format2/encode_stream2.h"
#include "library/reasons.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: stream2_tool encode PICTURE.pgm STREAM [bytes=N] [lambda=X] [effort=E] "
               "[threads=T] [top=LOG2] [min=LOG2] [dc=STEP] [scale_bits=B] [squares=1] "
               "[refine=ROUNDS] [steps=0|1] [wide=0|1] [residual=0|1] [ratio=X]\n"
               "       stream2_tool decode STREAM PICTURE.pgm ZOOM ITERATIONS\n");
  return 2;
}

// The buffer iterators copy raw bytes without skipping white space. An empty file reads
// successfully as no bytes and is left to the caller's parser to judge.
bool read_file(const char* path, std::vector<std::uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_file(const char* path, const void* data, std::size_t size,
                const std::string& head = {}) {
  std::ofstream out(path, std::ios::binary);
  out << head;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// The header is parsed as text, the pixels are taken from the raw bytes. Width and height may be
// written even when the result is false; pixels are replaced only on success. A header with a
// comment line is refused, because the number extraction fails on it.
bool read_pgm(const char* path, int* width, int* height, std::vector<std::uint8_t>* pixels) {
  std::vector<std::uint8_t> bytes;
  if (!read_file(path, &bytes)) return false;
  std::string text(bytes.begin(), bytes.end());
  std::istringstream in(text);
  std::string magic;
  int maximum = 0;
  if (!(in >> magic >> *width >> *height >> maximum) || magic != "P5" || maximum != 255 ||
      *width < 1 || *height < 1)
    return false;
  // For "P5\n4 3\n255\n" the position after 255 is 10, so the pixels start at byte 11 and the file
  // must hold 11 + 12 = 23 bytes.
  std::size_t start = static_cast<std::size_t>(in.tellg()) + 1;  // one white space
  std::size_t count = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height);
  // The match is exact, so bytes after the last row are refused as well as missing ones.
  if (bytes.size() != start + count) return false;
  pixels->assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
  return true;
}

int encode(int argc, char** argv) {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  if (!read_pgm(argv[2], &width, &height, &pixels)) {
    std::fprintf(stderr, "stream2_tool: cannot read %s as a binary PGM\n", argv[2]);
    return 2;
  }
  qln::Stream2Settings settings;
  settings.threads = 1;
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos) return usage();
    std::string name = arg.substr(0, eq);
    const char* value = arg.c_str() + eq + 1;
    if (name == "bytes")
      settings.target_bytes = std::atoll(value);
    else if (name == "lambda")
      settings.lambda = std::atof(value);
    else if (name == "effort")
      settings.effort = std::atoi(value);
    else if (name == "threads")
      settings.threads = std::atoi(value);
    else if (name == "top")
      settings.top_log2 = std::atoi(value);
    else if (name == "min")
      settings.min_log2 = std::atoi(value);
    else if (name == "dc")
      settings.dc_step = std::atoi(value);
    else if (name == "scale_bits")
      settings.scale_bits = std::atoi(value);
    else if (name == "squares")
      settings.rectangles = std::atoi(value) == 0;
    else if (name == "refine")
      settings.refine_rounds = std::atoi(value);
    else if (name == "steps")
      settings.mean_steps_by_size = std::atoi(value) != 0;
    else if (name == "wide")
      settings.wide_filter = std::atoi(value) != 0;
    else if (name == "residual")
      settings.residual = std::atoi(value) != 0;
    else if (name == "ratio")
      settings.residual_ratio = std::atof(value);
    else if (name == "gradients")
      settings.gradients = std::atoi(value) != 0;
    else
      return usage();
  }
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) rows[y] = pixels.data() + static_cast<std::size_t>(y) * width;
  qln::PixelRows image{width, height, rows.data()};
  qln::Stream2Result result;
  if (!qln::encode_stream2(image, settings, &result)) {
    const qln::Status& status = result.status;
    std::fprintf(stderr, "stream2_tool: encoder failed: status %d%s%s\n",
                 static_cast<int>(status.code), status.setting != nullptr ? ", " : "",
                 status.setting != nullptr ? status.setting : "");
    return 1;
  }
  if (!write_file(argv[3], result.bytes.data(), result.bytes.size())) {
    std::fprintf(stderr, "stream2_tool: cannot write %s\n", argv[3]);
    return 2;
  }
  return 0;
}

int decode(char** argv) {
  std::vector<std::uint8_t> bytes;
  if (!read_file(argv[2], &bytes)) {
    std::fprintf(stderr, "stream2_tool: cannot read %s\n", argv[2]);
    return 2;
  }
  int zoom = std::atoi(argv[4]), iterations = std::atoi(argv[5]);
  qln::Stream2Contents contents;
  const qln::Status parsed = qln::parse_stream2(bytes.data(), bytes.size(), &contents);
  if (!parsed.ok()) {
    std::fprintf(stderr, "stream2_tool: refused: %s\n",
                 qln::stream_fault_text(parsed.fault).c_str());
    return 1;
  }
  qln::Picture2 picture = qln::render_stream2(contents, zoom, iterations);
  std::string head =
      "P5\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n255\n";
  if (!write_file(argv[3], picture.pixels.data(), picture.pixels.size(), head)) {
    std::fprintf(stderr, "stream2_tool: cannot write %s\n", argv[3]);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The count is tested before argv[1] is read. Encoding needs at least four arguments, the
  // program name included, and takes options after them; decoding needs exactly six, so decode can
  // index argv without checks of its own.
  if (argc >= 4 && std::strcmp(argv[1], "encode") == 0) return encode(argc, argv);
  if (argc == 6 && std::strcmp(argv[1], "decode") == 0) return decode(argv);
  return usage();
}
