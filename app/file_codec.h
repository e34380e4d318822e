// The program's own Compress & Save and Decompress, without the window: the
// picture coded through the public API, the file written and read through
// io/, and the texts the two commands print and show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/output_file.h"
#include "quilloran/quilloran.h"

namespace qln {

// The two commands' own texts.
namespace program_text {
constexpr const char* kCannotOpenInput = "Can't open input file.";
constexpr const char* kCannotOpenOutput = "Can't open output file.";
constexpr const char* kNoMatrixMemory = "\nNo memory in matrix allocate.";
// Followed by the file's name and the system's reason.
constexpr const char* kIncompleteOutput =
    "The compressed file could not be written completely; any file that was there is unchanged.";
constexpr const char* kPictureTooLarge =
    "This picture cannot be compressed: each side must be smaller than 4096 pixels.";
constexpr const char* kNotCompressed = "The picture was not compressed; nothing was written.";
constexpr const char* kNotDecompressed = "This file is not a valid compressed picture.";
constexpr const char* kStatisticsFormat = "\n Compression = %lf from %d bytes written in %s.\n";

}  // namespace program_text

// "This picture cannot be compressed: its smaller side must be at least 32 pixels."
std::string picture_too_small_text(int smallest_side);

// A message's own first line, then the file's name and, when there is one,
// why it failed: "Can't open output file.\n\nC:\\out.qln\nPermission denied".
std::string with_reason(const std::string& text, const std::string& path,
                        const std::string& reason);

// The statistics line of a written file: "\n Compression = 16.000000 from
// 4096 bytes written in C:\\out.qln.\n" (pixels over bytes, six decimals).
std::string statistics_line(int width, int height, std::size_t byte_count, const std::string& path);

// Where the commands' texts go: the codec's progress and statistics lines
// (standard output in the program), and the warnings, one message box each.
struct CommandOutput {
  std::function<void(const char* text)> line;
  std::function<void(const std::string& text)> warning;
};

// Why a width x height picture cannot be compressed at the program's
// settings, as its message box says it; empty when it can. Asked before
// anything is printed.
std::string compress_refusal(int width, int height);

// What the worker's half of Compress & Save brings back.
struct FileEncoding {
  quilloran::EncodeResult encoded;
  bool output_refused = false;  // the file could not be made once the domain pool was built
  std::string output_reason;    // the system's reason for that
};

// Encodes the picture at the program's settings, making `output` at `path`
// at the moment the encoder is ready to search, after its domain pool: a
// file that cannot be made is told after the pool's lines. The observer's
// lines, progress and stop are used; its before_search is this function's.
FileEncoding encode_for_file(const quilloran::GreyView& picture, const std::string& path,
                             OutputFile& output, quilloran::Observer observer);

// The window's half: the encoder's warnings are shown first, then the file
// is committed and the statistics line printed. Returns true when the whole
// file was written; otherwise the file that was at `path` is as it was.
bool finish_file_encoding(const FileEncoding& encoding, const std::string& path, int width,
                          int height, OutputFile& output, const CommandOutput& out);

// Compress & Save in one go, for callers without a worker (and the tests).
bool compress_to_file(const quilloran::GreyView& picture, const std::string& path,
                      const CommandOutput& out);

// The warning a failed decode of the file at `path` shows, as the program
// words it; empty when the decode was only stopped by its caller.
std::string decompress_failure(const quilloran::Error& error, const std::string& path);

// Decompress in one go: the file at `path` read whole and decoded into the
// part of `target` it shares with the file's picture, from the top-left;
// the rest of `target`, and all of it on failure, stays as it was.
bool decompress_from_file(const std::string& path, const quilloran::GreyTarget& target,
                          const CommandOutput& out);

}  // namespace qln
