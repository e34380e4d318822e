// qln: command-line front end of the codec; parses the command line with
// CLI11 and runs one subcommand.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <string>
#include <vector>

#include "batch.h"
#include "commands.h"
#include "messages.h"
#include "process_heap.h"
#include "quilloran/quilloran.h"

namespace {

using qln::cli::CompareOptions;
using qln::cli::DecodeOptions;
using qln::cli::EncodeOptions;
using qln::cli::InfoOptions;
using qln::cli::ThumbnailOptions;

// A switch, on when named alone; also --name=VALUE with 1, 0, true or false.
void add_switch(CLI::App* command, const char* name, bool& value, const std::string& text) {
  // CLI11 takes an empty result as acceptance and anything else as the error to report. A switch
  // named alone arrives here as "true" and passes. The check is needed because CLI11's own flags
  // also take words such as "yes" or "off" and other numbers: with it, --only-positive=yes fails
  // with "yes is not 1, 0, true or false".
  const CLI::Validator zero_or_one(
      [](std::string& given) {
        // Lower-cased in a copy, so TRUE is accepted and the message still shows the text as it
        // was typed.
        const std::string lower = CLI::detail::to_lower(given);
        const bool known = lower == "0" || lower == "1" || lower == "true" || lower == "false";
        return known ? std::string() : given + " is not 1, 0, true or false";
      },
      "");
  command->add_flag(name, value, text + " (default off; also =1 or =0)")->check(zero_or_one);
}

// How encode and compare read a picture's grey levels.
constexpr const char* kReadingText =
    "Colour pictures are read as their luma (0.299 R + 0.587 G + 0.114 B, rounded), 16-bit "
    "ones by their high byte, palette pictures by their colours' luma; alpha is ignored.";

// encode and compare both bind main's one bool here. That works because a line runs one command at
// most; main turns it into a GreyReading after the parse.
void add_first_byte(CLI::App* command, bool& first_byte) {
  command->add_flag("--first-byte", first_byte,
                    "read byte x of row y as pixel x's grey level, as the program does, instead "
                    "of the luma (default off)");
}

// A batch as given on the command line: -o, --jobs and the names after the
// first two.
struct BatchLine {
  // Filled by batch_given before the parse, since it decides which arguments add_batch declares.
  bool given = false;  // whether -o or --output-dir appears among the arguments
  std::string directory;
  int jobs = 0;
  // The first two names land in the command's own input and output fields, even in a batch; main
  // puts all of them back together.
  std::vector<std::string> more;
};

// Whether the arguments name a folder for a batch. Further names are taken
// only then, so that without one an extra name is refused as it always was.
bool batch_given(int argc, char** argv) {
  // This looks at the raw words without parsing them, so it can say yes where CLI11 then finds no
  // -o. main therefore decides by the parsed option's count and uses this answer only to set up
  // the arguments.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // After a bare "--" every word is a file name, even one that starts with -o.
    if (arg == "--") break;
    if (arg == "--output-dir" || arg.rfind("--output-dir=", 0) == 0) return true;
    // Matches both "-o DIR" and the joined form "-oDIR".
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == 'o') return true;
  }
  return false;
}

// -o and --jobs of encode and decode; in a batch the output is another input.
void add_batch(CLI::App* command, CLI::Option* output, BatchLine& batch, const char* inputs,
               const char* written, const char* together) {
  // Call this after the command's input and output are added: CLI11 fills positional arguments in
  // the order they were declared, and "more" must come last to receive only the names from the
  // third on.
  command->add_option("-o,--output-dir", batch.directory,
                      std::string("write each file into this existing folder as ") + written +
                          " (NAME: its name less its extension) and take every file name "
                          "given as an input: a batch of " + inputs);
  command->add_option("--jobs", batch.jobs,
                      std::string("in a batch, the files ") + together +
                          "; 0: one per core, 1: one after another")
      ->check(CLI::NonNegativeNumber);
  // In a batch the output stays optional, so that a single input is enough. Without one it is
  // required, and a third name has no argument to go to, so the parse itself refuses it.
  if (batch.given) {
    command->add_option("more", batch.more, std::string("in a batch, further ") + inputs);
  } else {
    output->required();
  }
}

// The add_ functions bind options to fields of the caller's structure by reference. Nothing is
// stored until app.parse runs, so the structure must still be there then. The pointer returned
// belongs to the app and serves to ask whether the command was parsed.
CLI::App* add_info(CLI::App& app, InfoOptions& info) {
  CLI::App* command =
      app.add_subcommand("info", "Print a .qln file's header, size, ratio and domain grids.");
  command->add_option("file", info.input, "the .qln file (- for standard input)")->required();
  return command;
}

// Declares encode's options and, in the callback at the end, the rules between them that no single
// option can check: one target at most, no coding setting beside a target, and no option of the
// other format.
CLI::App* add_encode(CLI::App& app, EncodeOptions& encode, BatchLine& batch, bool& first_byte) {
  CLI::App* command = app.add_subcommand(
      "encode", "Compress a picture (PNG, JPEG, TIFF, PNM or WebP, told by its first bytes) into "
                 "a .qln file. " + std::string(kReadingText));
  command->add_option("input", encode.input, "the picture (- for standard input)")->required();
  CLI::Option* output =
      command->add_option("output", encode.output, "the .qln file to write (- for standard output)");
  add_batch(command, output, batch, "pictures", "NAME.qln",
            "encoded at once, each on one search thread");
  quilloran::EncoderSettings& s = encode.settings;
  // The ranges in these texts are only help: no check is attached, so the parse takes any integer
  // and hands it on in the settings.
  command->add_option("--min-depth", s.min_depth, "shallowest quadtree depth searched, 1..15");
  command->add_option("--max-depth", s.max_depth, "deepest quadtree depth, min-depth..15");
  command->add_option("--tolerance", s.tolerance,
                      "largest error a range may keep without being split, 0 or more");
  command->add_option("--domain-step", s.domain_step, "domain grid step factor, 1..15");
  command->add_option("--step-type", s.step_type,
                      "0: domain step divides the grid spacing, 1: multiplies it");
  command->add_option("--domain-type", s.domain_type,
                      "domain grid: 0 by depth, 1 mirrored depths, 2 fixed step, 3 as 0");
  add_switch(command, "--only-positive", s.only_positive,
             "positive scales only, no negated domains");
  add_switch(command, "--subclass-search", s.subclass_search,
             "search every subclass of the range's class");
  add_switch(command, "--fullclass-search", s.fullclass_search, "search every class");
  // Left out of the coding list below, as are --format and --effort, so all three may be combined
  // with a target.
  CLI::Option* threads = command->add_option(
      "--threads", s.threads, "search threads; 0: one per core; never changes the file");
  command->add_option("--format", s.format,
                      "1: the program's stream; 2: a newer one, smaller for the same picture, "
                      "that takes --effort and the targets but none of the settings above");
  CLI::Option* effort =
      command->add_option("--effort", s.effort, "format 2: how widely blocks are searched, 1..9");
  // The targets choose every coding setting themselves.
  std::vector<CLI::Option*> coding;
  // get_option throws for a name that was never added, so this list must follow the calls above
  // and change with them. A new coding setting missing here would be accepted beside a target and
  // in format 2.
  for (const char* name : {"--min-depth", "--max-depth", "--tolerance", "--domain-step",
                           "--step-type", "--domain-type", "--only-positive", "--subclass-search",
                           "--fullclass-search"}) {
    coding.push_back(command->get_option(name));
  }
  quilloran::QualitySettings& quality = encode.quality;
  // The function runs only when the option is given, so a target not named keeps its initial
  // state. The capture refers to encode.quality itself, not to the local name, and so stays valid
  // after this function returns, as long as the caller's encode lives.
  CLI::Option* size = command->add_option_function<long long>(
      "--target-size", [&quality](long long bytes) { quality.target_size = bytes; },
      "quality mode: the best picture in at most this many bytes; chooses every setting");
  CLI::Option* ratio = command->add_option_function<double>(
      "--target-ratio", [&quality](double value) { quality.target_ratio = value; },
      "quality mode: the best picture in at most width x height / ratio bytes");
  CLI::Option* psnr = command->add_option_function<double>(
      "--target-psnr", [&quality](double decibels) { quality.target_psnr = decibels; },
      "quality mode: the smallest file whose decoded picture reaches this PSNR in dB");
  // Checked once parsed, so that the help text stays one line an option.
  command->callback([size, ratio, psnr, coding, effort, &encode] {
    // Runs inside app.parse once the options have their values; what it throws reaches main's
    // ParseError handler as a usage error. The order here, not the command line's, is the order in
    // which messages name the targets.
    const std::vector<CLI::Option*> targets{size, ratio, psnr};
    std::vector<std::string> given;
    for (CLI::Option* target : targets) {
      if (target->count() > 0) given.push_back(target->get_name());
    }
    // With all three given, only the first two are named. For example, --target-psnr 35
    // --target-size 9000 gives "--target-size and --target-psnr cannot be used together".
    if (given.size() > 1) {
      throw CLI::ValidationError(given[0] + " and " + given[1] + " cannot be used together");
    }
    // Options of the other format are refused once the picture's header is read, as
    // other settings the encoder cannot take are.
    const int format = encode.settings.format;
    // Only noted here, not thrown. A format that is neither 1 nor 2 passes both branches and goes
    // on in the settings.
    if (format == quilloran::kFormat2) {
      for (CLI::Option* setting : coding) {
        // The test for an empty refusal keeps the first match in the list's order: --format 2
        // --tolerance 4 --min-depth 3 is refused for --min-depth. Counts are used rather than
        // values, so a setting given with its default value is refused too.
        if (setting->count() > 0 && encode.format_refusal.empty()) {
          encode.format_refusal = setting->get_name() + " applies to format 1 only";
        }
      }
    } else if (format == quilloran::kFormat1 && effort->count() > 0) {
      encode.format_refusal = effort->get_name() + " applies to format 2 only";
    }
    // Without a target the coding settings are free, and the callback is done.
    if (given.empty()) return;
    for (CLI::Option* setting : coding) {
      if (setting->count() > 0) {
        // This ends the parse, so it wins over a format refusal noted above. --target-size 9000
        // --tolerance 4 gives "--target-size chooses every setting itself, so --tolerance cannot
        // be given with it".
        throw CLI::ValidationError(given[0] + " chooses every setting itself, so " +
                                   setting->get_name() + " cannot be given with it");
      }
    }
  });
  (void)threads;
  add_first_byte(command, first_byte);
  command->add_flag("--report", encode.report,
                    "decode the file written as the program does and add a line with its size, "
                    "ratio, bits per pixel, PSNR and SSIM (default off)");
  command->add_flag("-q,--quiet", encode.quiet,
                    "drop the progress and statistics lines and the warnings (default off)");
  return command;
}

// Like encode, decode can run as a batch, so its output is made required by add_batch and not
// here.
CLI::App* add_decode(CLI::App& app, DecodeOptions& decode, BatchLine& batch) {
  CLI::App* command = app.add_subcommand(
      "decode", "Decode a .qln file into a PNG picture, or a PGM (P5) one when the output's name "
                "ends in .pgm.");
  command->add_option("input", decode.input, "the .qln file (- for standard input)")->required();
  CLI::Option* output = command->add_option(
      "output", decode.output, "the PNG or .pgm picture to write (- for standard output: PNG)");
  add_batch(command, output, batch, ".qln files", "NAME.png", "decoded at once");
  command->add_option("--into", decode.base,
                      "decode into this PNG picture, as the program does, instead of a new "
                      "grey one of the file's size");
  command->add_option("--iterations", decode.iterations,
                      "times the maps are applied, 1..100 (the program: 10)");
  command->add_option("--scale", decode.scale,
                      "decode on a grid 1, 2, 4 or 8 times the file's size");
  command->add_option("--reduce", decode.reduce,
                      "decode on a grid 1, 2, 4 or 8 times coarser than the file's size (a "
                      "preview, close to the picture shrunk by area; sides rounded up)");
  command->add_flag("-q,--quiet", decode.quiet, "drop the progress lines");
  return command;
}

CLI::App* add_compare(CLI::App& app, CompareOptions& compare, bool& first_byte) {
  CLI::App* command = app.add_subcommand(
      "compare", "Print the PSNR, MSE, SSIM and largest difference of two pictures of the same "
                 "size (PNG, JPEG, TIFF, PNM or WebP). " + std::string(kReadingText));
  command->add_option("first", compare.first, "a picture (- for standard input)")->required();
  command->add_option("second", compare.second, "the picture to compare it with")->required();
  add_first_byte(command, first_byte);
  command->add_flag("--json", compare.json,
                    "print the figures as one JSON object; null for an infinite PSNR or no SSIM "
                    "(default off)");
  return command;
}

// There is no batch form, so both names are required outright.
CLI::App* add_thumbnail(CLI::App& app, ThumbnailOptions& thumbnail) {
  CLI::App* command = app.add_subcommand(
      "thumbnail", "Write a small PNG of a .qln file's picture, its longer side --size pixels "
                   "(never enlarged), for file managers.");
  command->add_option("input", thumbnail.input, "the .qln file (- for standard input)")->required();
  command->add_option("output", thumbnail.output, "the PNG to write")->required();
  command->add_option("--size", thumbnail.size, "the thumbnail's longer side in pixels, 1 to 4095");
  return command;
}

// Whether `word` is the name of one of qln's commands.
bool is_command(const std::string& word) {
  // Keep in step with the add_ calls in main. A command missing here still works, as main then
  // sets up all of them; a name here without its add_ call would leave main with no command set up
  // at all.
  for (const char* name : {"info", "encode", "decode", "compare", "thumbnail"}) {
    if (word == name) return true;
  }
  return false;
}

// After a usage error.
constexpr const char* kUsageHint = " (qln --help lists the commands and options)";

// CLI11's message on one line.
std::string one_line(std::string text) {
  // Line ends become spaces, and those left at the end are dropped, because kUsageHint brings its
  // own leading space: "a\nb\n" becomes "a b".
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// Prepares the heap, declares the commands, parses the line and hands over to one run_ function,
// whose result is the exit status. Help and version end with 0, usage errors with fail_usage's
// status.
int main(int argc, char** argv) {
  // Before anything else, since the CLI11 objects below already take memory from the heap whose
  // settings and page advice this call makes.
  qln::cli::set_up_heap();
#ifdef _WIN32
  // Standard input carries pictures and streams: bytes, never text.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  CLI::App app("Compresses grey pictures into .qln files and back.", "qln");
  // Options are written --name on every system; a path that starts with a
  // slash is a path.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", std::string("qln ") + quilloran::version());
  // None is allowed, so that main can answer with its own message listing the commands. Once one
  // has been matched, CLI11 matches no further command names, so a later word such as "info" is
  // read as a file name.
  app.require_subcommand(0, 1);
  // Must precede the add_ calls: subcommands copy these defaults when they are created, and each
  // option records its field's current value then, to show it in the help.
  app.option_defaults()->always_capture_default();
  app.footer("Options may come before or after the file names. Errors: one line on standard "
             "error, exit status 2.");

  // The parse writes straight into these through the references the options hold, so they stay in
  // place until it is done. What they hold beforehand is what an option not given leaves.
  InfoOptions info;
  EncodeOptions encode;
  DecodeOptions decode;
  CompareOptions compare;
  ThumbnailOptions thumbnail;
  BatchLine batch_line;
  // Before add_encode and add_decode, which declare their arguments by it.
  batch_line.given = batch_given(argc, argv);
  bool first_byte = false;
  // A line that names its command first has that command alone set up: a
  // line holds one command at most, so the others would change nothing of
  // its parse, and setting up their options costs every start.
  const std::string first = argc > 1 ? argv[1] : "";
  // "qln encode a.png b.qln" sets up encode alone, while "qln --help" starts with no command and
  // sets up all five. The commands not set up stay null below.
  const bool command_first = is_command(first);
  const auto wanted = [&](const char* name) { return !command_first || first == name; };
  CLI::App* const info_command = wanted("info") ? add_info(app, info) : nullptr;
  CLI::App* const encode_command =
      wanted("encode") ? add_encode(app, encode, batch_line, first_byte) : nullptr;
  CLI::App* const decode_command = wanted("decode") ? add_decode(app, decode, batch_line) : nullptr;
  CLI::App* const compare_command =
      wanted("compare") ? add_compare(app, compare, first_byte) : nullptr;
  CLI::App* const thumbnail_command = wanted("thumbnail") ? add_thumbnail(app, thumbnail) : nullptr;
  const auto given = [](const CLI::App* command) {
    // The null check covers the commands that were not set up for this line.
    return command != nullptr && command->parsed();
  };

  try {
    // The help and version exceptions derive from ParseError too, so their handlers must stand
    // before that one, or --help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // qln --help describes every command and setting; qln COMMAND --help one command.
    const bool whole = app.get_subcommands().empty();
    std::cout << (whole ? app.help("", CLI::AppFormatMode::All) : app.help());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& error) {
    return qln::cli::fail_usage(one_line(error.what()) + kUsageHint);
  }

  // Reached by a plain "qln", which parses without error.
  if (app.get_subcommands().empty()) {
    return qln::cli::fail_usage("a command is required: info, encode, decode, compare or thumbnail "
                                "(qln --help lists the commands and options)");
  }
  const qln::GreyReading reading =
      first_byte ? qln::GreyReading::kFirstByte : qln::GreyReading::kLuma;
  if (given(info_command)) return qln::cli::run_info(info);
  if (given(thumbnail_command)) return qln::cli::run_thumbnail(thumbnail);
  if (given(compare_command)) {
    compare.reading = reading;
    return qln::cli::run_compare(compare);
  }

  // encode and decode: one file, or a batch into the folder -o names.
  const bool decoding = given(decode_command);
  // The other three commands have returned and an empty line was refused, so one of these two was
  // parsed and its pointer is not null.
  CLI::App* command = decoding ? decode_command : encode_command;
  const bool output_given = command->get_option("output")->count() > 0;
  // The parsed count decides, not batch_given's guess from the raw words.
  if (command->get_option("--output-dir")->count() > 0) {
    qln::cli::Batch batch;
    // Restores the order of the command line: "qln encode -o out a.png b.png c.png" has a.png in
    // input, b.png in output and c.png in more.
    batch.inputs.push_back(decoding ? decode.input : encode.input);
    // With a single name the output was not given, and adding it would put a name nobody typed
    // into the batch.
    if (output_given) batch.inputs.push_back(decoding ? decode.output : encode.output);
    batch.inputs.insert(batch.inputs.end(), batch_line.more.begin(), batch_line.more.end());
    batch.directory = batch_line.directory;
    batch.jobs = batch_line.jobs;
    if (decoding) return qln::cli::run_decode_batch(decode, batch);
    encode.reading = reading;
    return qln::cli::run_encode_batch(encode, batch);
  }
  // Names taken for a batch that -o did not, after all, ask for: refused as
  // CLI11 refuses them without one.
  if (!output_given) {
    // Only a line that batch_given took for a batch gets here without an output; for the rest
    // add_batch made it required and the parse has already failed.
    return qln::cli::fail_usage(one_line(CLI::RequiredError("output").what()) + kUsageHint);
  }
  if (!batch_line.more.empty()) {
    // Reversed because ExtrasError joins its names from last to first: c and d, passed as d and c,
    // are reported in the order typed.
    const std::vector<std::string> extra(batch_line.more.rbegin(), batch_line.more.rend());
    return qln::cli::fail_usage(one_line(CLI::ExtrasError(extra).what()) + kUsageHint);
  }
  // Tested by count, since 0 is both the default and a value that can be given: "--jobs 0" without
  // -o is refused as well.
  if (command->get_option("--jobs")->count() > 0) {
    return qln::cli::fail_usage("--jobs applies to a batch (-o DIR) only" + std::string(kUsageHint));
  }
  if (decoding) return qln::cli::run_decode(decode);
  encode.reading = reading;
  return qln::cli::run_encode(encode);
}
