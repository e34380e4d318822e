// The Python module quilloran: encode, decode, info, psnr and ssim over numpy arrays, the GIL released while the codec works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "io/luma.h"
#include "quilloran/quilloran.h"

namespace py = pybind11;

namespace {

// The codec's failures as Python exceptions: what the caller gave is wrong
// (ValueError), memory ran out (MemoryError), or anything else (RuntimeError).
[[noreturn]] void raise(const quilloran::Error& error) {
  // Must run with the GIL held, as it creates Python exceptions; callers therefore raise after the
  // block that released the GIL has closed.
  switch (error.status) {
    case quilloran::Status::kNoMemory:
      // The error is set by hand to keep the codec's message; error_already_set then picks up the
      // pending Python error and carries it through the C++ frames.
      PyErr_SetString(PyExc_MemoryError, error.message.c_str());
      throw py::error_already_set();
    case quilloran::Status::kFailed:
      throw std::runtime_error(error.message);
    default:
      throw py::value_error(error.message);
  }
}

// A 2-D uint8 array of grey levels and a view of its rows. Arrays whose
// rows are not plain runs of bytes (a column step other than 1, rows
// backwards) are copied into a C-ordered array first, which is kept here.
struct GreyArray {
  // Keeps the memory behind view.data alive, so the view must not be used after this reference is
  // gone.
  py::array array;
  quilloran::GreyView view;
};

// Checks type, element type, shape and size in that order, so each message can rely on the earlier
// checks. `what` is the argument's name as the caller knows it. No samples are converted: an array
// of another type is refused, not rounded.
GreyArray grey_array(const py::handle& object, const char* what) {
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error(std::string(what) + " must be a numpy array of uint8 grey levels");
  }
  py::array array = py::reinterpret_borrow<py::array>(object);
  if (!array.dtype().is(py::dtype::of<std::uint8_t>())) {
    throw py::type_error(std::string(what) + " must hold uint8 grey levels, not " +
                         std::string(py::str(array.dtype())));
  }
  if (array.ndim() != 2) {
    // Builds the shape as Python prints a tuple: (5,) for one dimension, (4, 6, 3) for three and
    // () for none.
    std::string shape = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
      shape += (i > 0 ? ", " : "") + std::to_string(array.shape(i));
    }
    shape += array.ndim() == 1 ? ",)" : ")";
    throw py::value_error(std::string(what) + " must be a 2-D array of grey levels (height, " +
                          "width); this one has shape " + shape +
                          (array.ndim() == 3 ? ": colour pictures are not taken, convert them "
                                               "to grey first"
                                             : ""));
  }
  const py::ssize_t height = array.shape(0);
  const py::ssize_t width = array.shape(1);
  // The view stores its sides as int, so larger ones must be refused before the casts below would
  // cut them.
  if (height > INT_MAX || width > INT_MAX) throw py::value_error(std::string(what) + " is too large");
  // Strides are in bytes. a[:, 10:20] of a 100-wide array has strides (100, 1) and is used in
  // place. a[:, ::2] has a column step of 2 and a[::-1] a row step of -100, so both are copied, as
  // are broadcast rows with a step of 0.
  if (array.strides(1) != 1 || array.strides(0) < width) {
    array = py::module_::import("numpy").attr("ascontiguousarray")(array);
  }
  // The data pointer and row stride are read after the possible copy because it changes both,
  // while height and width stay the same. The view is also built before the move below, which
  // leaves `array` empty.
  const quilloran::GreyView view{static_cast<const std::uint8_t*>(array.data()),
                                 static_cast<int>(width), static_cast<int>(height),
                                 static_cast<std::ptrdiff_t>(array.strides(0))};
  return GreyArray{std::move(array), view};
}

// The bytes of a bytes-like object (bytes, bytearray, memoryview, ...).
std::string stream_bytes(const py::handle& data) {
  // Gives a new reference, or null with a Python error pending, for example for an object that
  // cannot be turned into bytes. reinterpret_steal takes over that reference, so it is released
  // once.
  PyObject* bytes = PyBytes_FromObject(data.ptr());
  if (bytes == nullptr) throw py::error_already_set();
  // The copy belongs to C++, so decode can read it with the GIL released even if another thread
  // changes the caller's bytearray meanwhile. Zero bytes inside the stream are kept.
  return std::string(py::reinterpret_steal<py::bytes>(bytes));
}

const std::uint8_t* bytes_of(const std::string& bytes) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

// Python's bool is a subclass of int, so it is tested for first; otherwise threads=True would pass
// as 1. Floats are refused too, even whole ones such as 4.0.
long long long_setting(const char* name, const py::handle& value) {
  if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())) {
    throw py::value_error(std::string(name) + " must be an integer, not " +
                          std::string(py::str(py::type::of(value).attr("__name__"))));
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // The call reports a number beyond long long, such as 2**70, through the flag and sets no Python
  // error, so the exception is made here.
  if (overflow != 0) {
    throw py::value_error(std::string(name) + " is out of range: " + std::string(py::str(value)));
  }
  return number;
}

int int_setting(const char* name, const py::handle& value) {
  const long long number = long_setting(name, value);
  // A second, narrower range: 2**40 fits long long but not int, and the cast below would change
  // its value.
  if (number < INT_MIN || number > INT_MAX) {
    throw py::value_error(std::string(name) + " is out of range: " + std::to_string(number));
  }
  return static_cast<int>(number);
}

// Unlike the integer settings, a switch takes both True and 1. Any other integer, such as 2, falls
// through to the error instead of counting as true.
bool switch_setting(const char* name, const py::handle& value) {
  if (PyBool_Check(value.ptr())) return value.cast<bool>();
  if (PyLong_Check(value.ptr())) {
    const long long number = value.cast<long long>();
    if (number == 0 || number == 1) return number == 1;
  }
  throw py::value_error(std::string(name) + " must be True or False (or 1 or 0)");
}

// Integers are accepted as well as floats, so tolerance=8 works like tolerance=8.0; bool is shut
// out although it is an int.
double number_setting(const char* name, const py::handle& value) {
  if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) {
    throw py::value_error(std::string(name) + " must be a number");
  }
  return value.cast<double>();
}

// The keyword arguments of encode(), named as qln encode's options.
quilloran::EncoderSettings settings_of(const py::kwargs& keywords) {
  // Starts from the defaults, so a setting that is not named keeps its default. Only the type and
  // the int range of a value are judged here, not what the setting allows.
  quilloran::EncoderSettings settings;
  for (const auto& item : keywords) {
    const std::string name = py::str(item.first);
    const py::handle value = item.second;
    // Borrowed from `name`, so it is valid only within this turn of the loop.
    const char* key = name.c_str();
    if (name == "min_depth") {
      settings.min_depth = int_setting(key, value);
    } else if (name == "max_depth") {
      settings.max_depth = int_setting(key, value);
    } else if (name == "tolerance") {
      settings.tolerance = number_setting(key, value);
    } else if (name == "domain_step") {
      settings.domain_step = int_setting(key, value);
    } else if (name == "step_type") {
      settings.step_type = int_setting(key, value);
    } else if (name == "domain_type") {
      settings.domain_type = int_setting(key, value);
    } else if (name == "only_positive") {
      settings.only_positive = switch_setting(key, value);
    } else if (name == "subclass_search") {
      settings.subclass_search = switch_setting(key, value);
    } else if (name == "fullclass_search") {
      settings.fullclass_search = switch_setting(key, value);
    } else if (name == "threads") {
      settings.threads = int_setting(key, value);
    } else if (name == "format") {
      settings.format = int_setting(key, value);
    } else if (name == "effort") {
      settings.effort = int_setting(key, value);
    } else {
      // A TypeError, as Python itself raises for an unknown keyword, where a bad value gives a
      // ValueError.
      throw py::type_error("encode() got an unexpected keyword argument '" + name + "'");
    }
  }
  return settings;
}

// The quality mode's keyword arguments, taken out of `keywords`; none when
// no target is given. A target chooses every coding setting, so only
// threads, format and effort may come with it.
bool quality_settings_of(py::kwargs& keywords, quilloran::QualitySettings* quality) {
  // Works in two passes: the targets are read and removed, then whatever is left is judged.
  // `target` holds the first one found in the fixed order of the list, not the order the caller
  // wrote, and serves both as the sign that a target was given and as the name in the error text.
  // Several targets given together are all stored; this function does not choose between them.
  std::string target;
  for (const char* name : {"target_size", "target_ratio", "target_psnr"}) {
    if (!keywords.contains(name)) continue;
    const py::object value = keywords[name];
    if (std::strcmp(name, "target_size") == 0) {
      quality->target_size = long_setting(name, value);
    } else if (std::strcmp(name, "target_ratio") == 0) {
      quality->target_ratio = number_setting(name, value);
    } else {
      quality->target_psnr = number_setting(name, value);
    }
    if (target.empty()) target = name;
    // Without the removal the second pass would meet the target itself and refuse it. The loop
    // runs over the list of names and not over the dictionary, so deleting here does not disturb
    // it.
    PyDict_DelItemString(keywords.ptr(), name);
  }
  // The keywords are then still complete, and encode hands them to settings_of.
  if (target.empty()) return false;
  for (const auto& item : keywords) {
    const std::string name = py::str(item.first);
    if (name == "threads") {
      quality->threads = int_setting("threads", item.second);
    } else if (name == "format") {
      quality->format = int_setting("format", item.second);
    } else if (name == "effort") {
      quality->effort = int_setting("effort", item.second);
    } else {
      // For example, target_psnr=35 with max_depth=6 gives "target_psnr chooses every setting
      // itself, so max_depth cannot be given with it".
      throw py::value_error(target + " chooses every setting itself, so " + name +
                            " cannot be given with it");
    }
  }
  return true;
}

// Copies the stream into a new Python object, so it needs the GIL and the vector may go
// afterwards.
py::bytes bytes_of_stream(const std::vector<std::uint8_t>& data) {
  return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// Reads the keywords before the pixels, so a bad setting is reported ahead of a bad array. A
// target sends the picture to encode_quality, anything else to encode.
py::bytes encode(const py::handle& pixels, py::kwargs keywords) {
  // The caller's dictionary is left as it was.
  keywords = py::kwargs(py::dict(keywords));
  quilloran::QualitySettings quality;
  const bool by_target = quality_settings_of(keywords, &quality);
  // With a target the remaining keywords have already been read into `quality`, and settings_of
  // would reject none of them but would miss their purpose, so the defaults merely fill the
  // variable.
  const quilloran::EncoderSettings settings =
      by_target ? quilloran::EncoderSettings{} : settings_of(keywords);
  const GreyArray picture = grey_array(pixels, "pixels");
  if (by_target) {
    quilloran::QualityResult result;
    {
      // The result is declared outside this block so that it outlives it, and the block ends
      // before any Python object is touched again. `picture` holds its reference throughout, which
      // keeps the pixels in memory while other threads run.
      py::gil_scoped_release unlocked;
      result = quilloran::encode_quality(picture.view, quality);
    }
    if (!result.ok()) raise(result.error);
    return bytes_of_stream(result.data);
  }
  quilloran::EncodeResult result;
  {
    py::gil_scoped_release unlocked;
    result = quilloran::encode(picture.view, settings);
  }
  if (!result.ok()) raise(result.error);
  for (const std::string& warning : result.warnings) {
    // Returns non-zero when the caller's warning filter turns warnings into exceptions; the
    // pending one is then thrown and the encoded bytes are dropped. Stack level 1 names the Python
    // line that called encode, as this function has no Python frame of its own.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
  }
  return bytes_of_stream(result.data);
}

// The three options are passed on as given, with no range check here; a refusal comes back in
// result.error and is raised once the GIL is held again.
py::array_t<std::uint8_t> decode(const py::handle& data, int scale, int iterations, int reduce) {
  const std::string bytes = stream_bytes(data);
  quilloran::DecodeOptions options;
  options.scale = scale;
  options.iterations = iterations;
  options.reduce = reduce;
  quilloran::DecodeResult result;
  {
    py::gil_scoped_release unlocked;
    result = quilloran::decode(bytes_of(bytes), bytes.size(), options);
  }
  if (!result.ok()) raise(result.error);
  const quilloran::GreyPicture& picture = result.picture;
  // A new array of this shape is C-ordered without gaps, so one memcpy fills it. That needs
  // picture.pixels to hold exactly height * width bytes, row after row.
  py::array_t<std::uint8_t> array({picture.height, picture.width});
  std::memcpy(array.mutable_data(), picture.pixels.data(), picture.pixels.size());
  return array;
}

py::dict info(const py::handle& data) {
  const std::string bytes = stream_bytes(data);
  const quilloran::HeaderResult result = quilloran::read_header(bytes_of(bytes), bytes.size());
  if (!result.ok()) raise(result.error);
  const quilloran::Header& header = result.header;
  // Widened before multiplying, as the product can pass the int range: 65535 x 65535 is
  // 4294836225.
  const long long pixels = static_cast<long long>(header.width) * header.height;
  py::dict fields;
  fields["width"] = header.width;
  fields["height"] = header.height;
  // The two formats share only the size and file entries, so this branch fills its own set and
  // returns early.
  if (header.format == quilloran::kFormat2) {
    // A format-1 header's dictionary has no "format" entry.
    fields["format"] = header.format;
    fields["largest_block"] = header.largest_block;
    fields["smallest_block"] = header.smallest_block;
    fields["mean_step"] = header.mean_step;
    fields["scale_bits"] = header.scale_bits;
    fields["filter"] = header.filter;
    fields["file_bytes"] = bytes.size();
    fields["pixels"] = pixels;
    // Pixels per stream byte, which equals the compression ratio because a grey pixel takes one
    // byte: 256 x 256 pixels in 4096 bytes give 16.
    fields["ratio"] = static_cast<double>(pixels) / static_cast<double>(bytes.size());
    return fields;
  }
  fields["min_depth"] = header.min_depth;
  fields["max_depth"] = header.max_depth;
  fields["domain_step"] = header.domain_step;
  fields["step_type"] = header.step_type;
  fields["domain_type"] = header.domain_type;
  fields["file_bytes"] = bytes.size();
  fields["pixels"] = pixels;
  fields["ratio"] = static_cast<double>(pixels) / static_cast<double>(bytes.size());
  return fields;
}

// The grey levels qln reads from a picture's 8-bit samples: (height, width)
// as they are, (height, width, channels) by the first sample for grey (and
// alpha), by the luma of the first three for colour (and alpha).
py::array_t<std::uint8_t> luma(const py::handle& object) {
  // Walks the array by its own strides, so unlike grey_array it needs no contiguous copy for
  // slices, reversed rows or Fortran order.
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error("pixels must be a numpy array of uint8 samples");
  }
  const py::array array = py::reinterpret_borrow<py::array>(object);
  if (!array.dtype().is(py::dtype::of<std::uint8_t>())) {
    throw py::type_error("pixels must hold uint8 samples, not " + std::string(py::str(array.dtype())));
  }
  // shape(2) exists only with three dimensions, so the count is tested before it is read. Arrays
  // of one or of more than three dimensions get a provisional 1 here and are refused by the next
  // test.
  const py::ssize_t channels = array.ndim() == 3 ? array.shape(2) : 1;
  if ((array.ndim() != 2 && array.ndim() != 3) || channels < 1 || channels > 4) {
    throw py::value_error("pixels must be (height, width) or (height, width, channels) with 1 to "
                          "4 channels: grey, grey and alpha, RGB or RGBA");
  }
  const py::ssize_t height = array.shape(0);
  const py::ssize_t width = array.shape(1);
  // Strides count bytes, which are also samples for uint8, and may be negative. A C-ordered RGB
  // picture 640 wide has a row step of 1920, a column step of 3 and a channel step of 1.
  const py::ssize_t row_step = array.strides(0);
  const py::ssize_t column_step = array.strides(1);
  // The 0 for a 2-D array is not used, since its single channel takes the branch that reads
  // pixel[0] alone.
  const py::ssize_t channel_step = array.ndim() == 3 ? array.strides(2) : 0;
  const auto* samples = static_cast<const std::uint8_t*>(array.data());
  py::array_t<std::uint8_t> grey({height, width});
  // The new array has no gaps between rows, so this pointer can simply advance by one per pixel in
  // the order of the loops.
  std::uint8_t* out = grey.mutable_data();
  {
    // From here to the end of the block only raw pointers and plain numbers are used; everything
    // that needs Python was fetched above.
    py::gil_scoped_release unlocked;
    for (py::ssize_t y = 0; y < height; ++y) {
      for (py::ssize_t x = 0; x < width; ++x) {
        const std::uint8_t* pixel = samples + y * row_step + x * column_step;
        *out++ = channels >= 3 ? qln::luma(pixel[0], pixel[channel_step], pixel[2 * channel_step])
                               : pixel[0];
      }
    }
  }
  return grey;
}

// The folder beside this shared object that holds the module's Python submodules
// (quilloran.pillow): quilloran.so and quilloran/ side by side, as the build
// tree, `cmake --install` and pip lay them out. Empty when the shared object's
// file is unknown.
std::string python_submodule_folder() {
  // Looks up the address of this very function, which lies in the module's shared object, so the
  // file found is the module and not the interpreter. dladdr returns 0 when it finds none.
  Dl_info where{};
  if (dladdr(reinterpret_cast<void*>(&python_submodule_folder), &where) == 0 ||
      where.dli_fname == nullptr) {
    return std::string();
  }
  const py::object path = py::module_::import("os.path");
  // The loader may report a relative path, which would stop working as a search path once the
  // program changes its directory.
  const py::object file = path.attr("abspath")(where.dli_fname);
  // For example, /opt/lib/quilloran.so gives /opt/lib/quilloran.
  return py::str(path.attr("join")(path.attr("dirname")(file), "quilloran"));
}

// Lets Pillow open and save .qln files after a plain `import quilloran` by
// importing the plugin, when Pillow can be found; without it nothing more is
// imported, and a Pillow that fails to import leaves the codec usable. The
// module is not in sys.modules until this function returns, so it is put
// there first for the plugin's own `import quilloran`.
void register_pillow_plugin(py::module_& module) {
  // find_spec locates Pillow without importing it, so a program that has no Pillow pays only for
  // the search.
  if (py::module_::import("importlib.util").attr("find_spec")("PIL").is_none()) return;
  py::module_::import("sys").attr("modules")["quilloran"] = module;
  try {
    // Python finds this submodule through the module's __path__, which must therefore be set
    // before this function is called.
    py::module_::import("quilloran.pillow");
  } catch (py::error_already_set& failure) {
    // ImportError covers its subclass ModuleNotFoundError, so a missing plugin file is passed over
    // as well. Any other exception goes on and makes `import quilloran` fail.
    if (!failure.matches(PyExc_ImportError)) throw;
  }
}

// Serves both psnr and ssim, each of which picks its figure from the one comparison. Both arrays
// are held until the comparison is done, and a failure is raised with the GIL back.
quilloran::Comparison compare_arrays(const py::handle& a, const py::handle& b) {
  const GreyArray first = grey_array(a, "a");
  const GreyArray second = grey_array(b, "b");
  quilloran::CompareResult result;
  {
    py::gil_scoped_release unlocked;
    result = quilloran::compare(first.view, second.view);
  }
  if (!result.ok()) raise(result.error);
  return result.comparison;
}

}  // namespace

PYBIND11_MODULE(quilloran, module) {
  module.doc() =
      "Quilloran: a fractal codec for grey pictures. Pictures are 2-D numpy arrays of uint8 "
      "grey levels (height, width); compressed pictures are .qln bytes.";
  module.attr("__version__") = quilloran::version();
  // A module with a __path__ is a package: `import quilloran.pillow` finds
  // the Pillow plugin in the folder beside the shared object.
  const std::string submodules = python_submodule_folder();
  // Stays empty when the folder is unknown; the module still counts as a package, but its
  // submodules are then not found.
  py::list search_path;
  if (!submodules.empty()) search_path.append(submodules);
  module.attr("__path__") = search_path;

  // Only pixels is declared by name; every other keyword reaches encode in its kwargs, which is
  // why the names are checked there by hand.
  module.def("encode", &encode, py::arg("pixels"),
             "encode(pixels, **settings) -> bytes\n\n"
             "Compresses a 2-D uint8 array into .qln bytes, the same bytes `qln encode` writes. "
             "Settings are named as qln encode's options: min_depth, max_depth, tolerance, "
             "domain_step, step_type, domain_type, only_positive, subclass_search, "
             "fullclass_search, threads, format, effort. format=2 writes the newer, smaller "
             "stream (format 1, the default, is the program's); it takes effort (1 to 9) and "
             "threads but none of the format-1 settings. A value a setting cannot take raises "
             "ValueError naming it; the encoder's warnings are issued as RuntimeWarning.\n\n"
             "Quality mode: give one of target_size (the best picture in at most this many "
             "bytes), target_ratio (in at most width * height / ratio bytes) or target_psnr (the "
             "smallest file whose decoded picture reaches this PSNR in dB), with threads, format "
             "and effort only; "
             "every other setting is then chosen for the picture. A target no setting meets "
             "raises ValueError giving the smallest file or the highest PSNR there is.");
  module.def("decode", &decode, py::arg("data"), py::arg("scale") = 1, py::arg("iterations") = 10,
             py::arg("reduce") = 1,
             "decode(data, scale=1, iterations=10, reduce=1) -> numpy.ndarray\n\n"
             "Decodes .qln bytes into a uint8 array of scale times the stream's height and "
             "width (scale 1, 2, 4 or 8), applying the maps `iterations` times (1 to 100). "
             "reduce 2, 4 or 8 decodes on a coarser grid instead, for a preview: "
             "ceil(height / reduce) x ceil(width / reduce), close to the picture shrunk by "
             "area (scale must then be 1). A damaged stream raises ValueError with the reason.");
  module.def("info", &info, py::arg("data"),
             "info(data) -> dict\n\n"
             "The header of .qln bytes (width, height, min_depth, max_depth, domain_step, "
             "step_type, domain_type) with file_bytes, pixels and ratio. A format-2 stream "
             "gives format (2), width, height, largest_block, smallest_block, mean_step, "
             "scale_bits and filter in place of the depths and the domain grid.");
  module.def("luma", &luma, py::arg("pixels"),
             "luma(pixels) -> numpy.ndarray\n\n"
             "The grey levels `qln encode` reads from a picture's 8-bit samples, as a 2-D uint8 "
             "array: pixels of shape (height, width) as they are; (height, width, channels) by "
             "the first sample for 1 or 2 channels (grey, grey and alpha) and by the Rec. 601 "
             "luma of the first three for 3 or 4 (RGB, RGBA), 0.299 R + 0.587 G + 0.114 B "
             "rounded, halves up; alpha is ignored.");
  module.def(
      "psnr", [](const py::handle& a, const py::handle& b) { return compare_arrays(a, b).psnr; },
      py::arg("a"), py::arg("b"),
      "psnr(a, b) -> float\n\nPeak signal-to-noise ratio in dB of two pictures of one size; "
      "inf when they are identical.");
  module.def(
      "ssim",
      [](const py::handle& a, const py::handle& b) {
        const quilloran::Comparison comparison = compare_arrays(a, b);
        // Without this test a picture with a side below 11 would return a number that was not
        // measured.
        if (!comparison.has_ssim) {
          throw py::value_error("SSIM needs pictures of at least 11 x 11 pixels");
        }
        return comparison.ssim;
      },
      py::arg("a"), py::arg("b"),
      "ssim(a, b) -> float\n\nSingle-scale structural similarity of two pictures of one size "
      "(11 x 11 Gaussian window, sigma 1.5, K1 0.01, K2 0.03); 1.0 for identical pictures.");

  // Comes last because the plugin imports this module while it is still being set up, and so finds
  // the functions and __path__ already in place.
  register_pillow_plugin(module);
}
