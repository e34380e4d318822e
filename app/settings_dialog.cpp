// The settings dialog: its fields read as qln reads its options, checked by
// the public API's own checks, and remembered in the settings file.
#include "app/settings_dialog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/main_window.h"
#include "app/settings_store.h"
#include "io/setting_names.h"
#include "resources/resource.h"

namespace qln {
namespace {

// Runs a modal dialog that turns text boxes and check boxes into a CompressChoice. The table
// kFields drives the work: the same rows fill the controls, read them back, name the setting at
// fault and supply the keys for the settings file. ask_compress_settings hands a DialogState to
// the window procedure, which keeps its address in the dialog's user data before any command needs
// it. On OK the texts pass through read_fields and then refusal; only when both succeed are they
// stored, the caller's choice written and the dialog ended. A failure at either step leaves a
// message and the focus on a field.
constexpr const char* kSection = "encode";

// kSwitch selects the check box calls instead of the text calls, and kTarget marks a field that
// may be left empty. The number parser is picked by control id in read_fields, not by the kind.
enum class FieldKind { kWhole, kNumber, kSwitch, kTarget };

// One field: its control, the setting's name in the API (also its key in the
// settings file) and how it is read.
struct Field {
  int control;
  // Serves as key in the settings file, so changing a name here makes the value remembered under
  // the old one go unread.
  const char* setting;
  FieldKind kind;
};

// A new row also needs a case in default_text and in read_fields; without the latter its text is
// shown and stored but never reaches the choice. Row order decides which field is reported when
// several cannot be read, since reading stops at the first.
constexpr Field kFields[] = {
    {IDC_SET_FORMAT, "format", FieldKind::kWhole},
    {IDC_SET_EFFORT, "effort", FieldKind::kWhole},
    {IDC_SET_MIN_DEPTH, "min_depth", FieldKind::kWhole},
    {IDC_SET_MAX_DEPTH, "max_depth", FieldKind::kWhole},
    {IDC_SET_TOLERANCE, "tolerance", FieldKind::kNumber},
    {IDC_SET_DOMAIN_STEP, "domain_step", FieldKind::kWhole},
    {IDC_SET_STEP_TYPE, "step_type", FieldKind::kWhole},
    {IDC_SET_DOMAIN_TYPE, "domain_type", FieldKind::kWhole},
    {IDC_SET_THREADS, "threads", FieldKind::kWhole},
    {IDC_SET_ONLY_POSITIVE, "only_positive", FieldKind::kSwitch},
    {IDC_SET_SUBCLASS, "subclass_search", FieldKind::kSwitch},
    {IDC_SET_FULLCLASS, "fullclass_search", FieldKind::kSwitch},
    {IDC_SET_TARGET_SIZE, "target_size", FieldKind::kTarget},
    {IDC_SET_TARGET_RATIO, "target_ratio", FieldKind::kTarget},
    {IDC_SET_TARGET_PSNR, "target_psnr", FieldKind::kTarget},
};

// The settings a target chooses itself: greyed while one is given.
constexpr int kChosenByTargets[] = {IDC_SET_MIN_DEPTH, IDC_SET_MAX_DEPTH,     IDC_SET_TOLERANCE,
                                    IDC_SET_DOMAIN_STEP, IDC_SET_STEP_TYPE,   IDC_SET_DOMAIN_TYPE,
                                    IDC_SET_ONLY_POSITIVE, IDC_SET_SUBCLASS, IDC_SET_FULLCLASS};

// What the dialog was opened for, kept in its user data.
struct DialogState {
  int width;
  int height;
  // Owned by the caller and written only by on_ok, so a cancelled dialog leaves it untouched.
  CompressChoice* choice;
};

std::string number_text(double value) {
  char text[32];
  // %g drops trailing zeros and keeps six significant digits, so 8.0 is shown as 8 and 0.25 as
  // 0.25.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A field's default as its text: the API's defaults; no target.
std::string default_text(const Field& field) {
  const quilloran::EncoderSettings defaults;
  switch (field.control) {
    case IDC_SET_FORMAT: return std::to_string(defaults.format);
    case IDC_SET_EFFORT: return std::to_string(defaults.effort);
    case IDC_SET_MIN_DEPTH: return std::to_string(defaults.min_depth);
    case IDC_SET_MAX_DEPTH: return std::to_string(defaults.max_depth);
    case IDC_SET_TOLERANCE: return number_text(defaults.tolerance);
    case IDC_SET_DOMAIN_STEP: return std::to_string(defaults.domain_step);
    case IDC_SET_STEP_TYPE: return std::to_string(defaults.step_type);
    case IDC_SET_DOMAIN_TYPE: return std::to_string(defaults.domain_type);
    case IDC_SET_THREADS: return std::to_string(defaults.threads);
    case IDC_SET_ONLY_POSITIVE: return defaults.only_positive ? "1" : "0";
    case IDC_SET_SUBCLASS: return defaults.subclass_search ? "1" : "0";
    case IDC_SET_FULLCLASS: return defaults.fullclass_search ? "1" : "0";
    // The three targets end up here: an empty text means that no target is given.
    default: return std::string();
  }
}

std::string field_text(HWND dialog, const Field& field) {
  if (field.kind == FieldKind::kSwitch) {
    // Switches travel as "1" and "0", the same form that default_text gives and the settings file
    // holds.
    return IsDlgButtonChecked(dialog, field.control) == BST_CHECKED ? "1" : "0";
  }
  // Room for 127 characters and the terminator; a longer text is cut there.
  char text[128] = {};
  GetDlgItemTextA(dialog, field.control, text, sizeof text);
  return text;
}

void set_field_text(HWND dialog, const Field& field, const std::string& text) {
  if (field.kind == FieldKind::kSwitch) {
    // Any text but "1" clears the box, including a value edited by hand in the settings file.
    CheckDlgButton(dialog, field.control, text == "1" ? BST_CHECKED : BST_UNCHECKED);
  } else {
    SetDlgItemTextA(dialog, field.control, text.c_str());
  }
}

bool target_given(HWND dialog) {
  for (const Field& field : kFields) {
    // Text counts as a target even before it is a valid number, so typing the first character is
    // enough to grey the other settings.
    if (field.kind == FieldKind::kTarget && !field_text(dialog, field).empty()) return true;
  }
  return false;
}

void grey_settings_chosen_by_targets(HWND dialog) {
  const BOOL enabled = target_given(dialog) ? FALSE : TRUE;
  for (int control : kChosenByTargets) EnableWindow(GetDlgItem(dialog, control), enabled);
}

// Whole numbers and numbers as qln reads them: the whole text, nothing after.
bool read_whole(const std::string& text, long long* value) {
  // An empty text must be refused here: strtoll would stop at once on the terminator, and the test
  // on *end below would take it as a valid 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number. With it cleared, 99999999999999999999 is refused for its
  // range.
  errno = 0;
  *value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

bool read_number(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  // Text left over refuses the number: "35dB" stops at the d, while "35" reaches the terminator.
  return *end == '\0';
}

bool read_int(const std::string& text, int* value) {
  long long whole = 0;
  // The range is tested before narrowing: 3000000000 fits a long long but exceeds INT_MAX
  // (2147483647), so it is refused instead of wrapping. *value is left alone on failure.
  if (!read_whole(text, &whole) || whole < INT_MIN || whole > INT_MAX) return false;
  *value = static_cast<int>(whole);
  return true;
}

// The choice the fields make, or the setting whose text is no number.
bool read_fields(HWND dialog, CompressChoice* choice, const Field** unreadable) {
  quilloran::EncoderSettings& s = choice->settings;
  quilloran::QualitySettings quality;
  bool any_target = false;
  for (const Field& field : kFields) {
    const std::string text = field_text(dialog, field);
    // Stays true for the switches, which cannot fail, and for a target left empty.
    bool read = true;
    switch (field.control) {
      case IDC_SET_FORMAT: read = read_int(text, &s.format); break;
      case IDC_SET_EFFORT: read = read_int(text, &s.effort); break;
      case IDC_SET_MIN_DEPTH: read = read_int(text, &s.min_depth); break;
      case IDC_SET_MAX_DEPTH: read = read_int(text, &s.max_depth); break;
      case IDC_SET_TOLERANCE: read = read_number(text, &s.tolerance); break;
      case IDC_SET_DOMAIN_STEP: read = read_int(text, &s.domain_step); break;
      case IDC_SET_STEP_TYPE: read = read_int(text, &s.step_type); break;
      case IDC_SET_DOMAIN_TYPE: read = read_int(text, &s.domain_type); break;
      case IDC_SET_THREADS: read = read_int(text, &s.threads); break;
      case IDC_SET_ONLY_POSITIVE: s.only_positive = text == "1"; break;
      case IDC_SET_SUBCLASS: s.subclass_search = text == "1"; break;
      case IDC_SET_FULLCLASS: s.fullclass_search = text == "1"; break;
      case IDC_SET_TARGET_SIZE: {
        long long bytes = 0;
        // The assignment inside the condition is meant: an empty text skips it and leaves the
        // target unset, a bad one sets read to false, and a good one is copied. The other two
        // targets work the same way.
        if (!text.empty() && (read = read_whole(text, &bytes))) quality.target_size = bytes;
        break;
      }
      case IDC_SET_TARGET_RATIO: {
        double ratio = 0.0;
        if (!text.empty() && (read = read_number(text, &ratio))) quality.target_ratio = ratio;
        break;
      }
      case IDC_SET_TARGET_PSNR: {
        double decibels = 0.0;
        if (!text.empty() && (read = read_number(text, &decibels))) quality.target_psnr = decibels;
        break;
      }
    }
    // The address handed back points into the static table, so it stays valid after the return.
    if (!read) {
      *unreadable = &field;
      return false;
    }
    any_target = any_target || (field.kind == FieldKind::kTarget && !text.empty());
  }
  // For example, with min_depth 5, effort 2 and target_psnr 35, the effort goes into both
  // structures, while min_depth falls back to its default.
  if (any_target) {
    quality.threads = s.threads;
    quality.format = s.format;
    quality.effort = s.effort;
    // The targets choose the coding settings: the greyed fields are not used.
    const int format = s.format, effort = s.effort, threads = s.threads;
    s = quilloran::EncoderSettings{};
    s.format = format;
    s.effort = effort;
    s.threads = threads;
    choice->quality = quality;
  } else {
    // An empty quality is what tells refusal, and later the encoding, to go by the coding
    // settings.
    choice->quality.reset();
  }
  return true;
}

// The codec's reason for refusing the choice, the setting at fault named as
// qln's option, with that setting; empty when it is taken.
std::string refusal(const CompressChoice& choice, int width, int height, std::string* setting) {
  quilloran::Error error;
  // Only one of the two checks runs. The picture's size matters just to the coding settings, so
  // the quality check does not receive it.
  if (choice.quality) {
    error = quilloran::check_quality_settings(*choice.quality);
    *setting = error.setting;
  } else {
    const quilloran::SettingsCheckResult check =
        quilloran::check_encoder_settings(choice.settings, width, height);
    error = check.error;
    *setting = error.setting.empty() ? check.suggested_setting : error.setting;
  }
  if (error.status == quilloran::Status::kOk) return std::string();
  // The targets are named together when two are given.
  std::string text = with_option_name(error.message, *setting);
  for (const Field& field : kFields) {
    if (field.kind == FieldKind::kTarget) text = with_option_name(text, field.setting);
  }
  return text;
}

void say(HWND dialog, const std::string& text) {
  SetDlgItemTextA(dialog, IDC_SET_MESSAGE, text.c_str());
}

void focus_field(HWND dialog, const std::string& setting) {
  for (const Field& field : kFields) {
    if (setting == field.setting) {
      HWND control = GetDlgItem(dialog, field.control);
      // The dialog manager moves the focus itself, which keeps the default button's state right
      // where a plain SetFocus would not; TRUE says that wparam holds a window handle.
      SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
      return;
    }
  }
}

void fill_fields(HWND dialog, bool remembered) {
  for (const Field& field : kFields) {
    const std::string fallback = default_text(field);
    set_field_text(dialog, field,
                   remembered ? load_setting(kSection, field.setting, fallback) : fallback);
  }
  // Done once all fields are filled, so the greying matches the final target texts whatever
  // notifications the filling caused.
  grey_settings_chosen_by_targets(dialog);
  say(dialog, "");
}

// OK: the dialog ends only on values the codec takes.
void on_ok(HWND dialog, const DialogState& state) {
  // A local choice, so that values which fail a check never reach the caller.
  CompressChoice choice;
  const Field* unreadable = nullptr;
  if (!read_fields(dialog, &choice, &unreadable)) {
    say(dialog, option_of(unreadable->setting) + ": \"" + field_text(dialog, *unreadable) +
                    "\" is not a number");
    focus_field(dialog, unreadable->setting);
    MessageBeep(MB_ICONWARNING);
    return;
  }
  std::string setting;
  const std::string refused = refusal(choice, state.width, state.height, &setting);
  if (!refused.empty()) {
    say(dialog, refused);
    focus_field(dialog, setting);
    MessageBeep(MB_ICONWARNING);
    return;
  }
  for (const Field& field : kFields) {
    // The texts are kept as typed, greyed fields included, so those values are back in their
    // fields the next time the dialog opens.
    store_setting(kSection, field.setting, field_text(dialog, field));
  }
  *state.choice = choice;
  EndDialog(dialog, IDOK);
}

INT_PTR on_dialog_command(HWND dialog, WPARAM wparam) {
  const auto* state = reinterpret_cast<const DialogState*>(GetWindowLongPtrA(dialog, DWLP_USER));
  switch (LOWORD(wparam)) {
    case IDOK:
      on_ok(dialog, *state);
      return TRUE;
    case IDCANCEL:
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    case IDC_SET_DEFAULTS:
      // Refills the controls only; the remembered values stay as they are until OK is accepted.
      fill_fields(dialog, false);
      return TRUE;
    case IDC_SET_TARGET_SIZE:
    case IDC_SET_TARGET_RATIO:
    case IDC_SET_TARGET_PSNR:
      // Runs on each edit, so erasing the last target's text enables the other settings again.
      if (HIWORD(wparam) == EN_CHANGE) grey_settings_chosen_by_targets(dialog);
      return TRUE;
    default:
      return FALSE;
  }
}

INT_PTR CALLBACK settings_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      // Must come first: on_dialog_command fetches the state from here, and OK dereferences it.
      SetWindowLongPtrA(dialog, DWLP_USER, lparam);
      fill_fields(dialog, true);
      return TRUE;
    case WM_COMMAND:
      return on_dialog_command(dialog, wparam);
    default:
      return FALSE;
  }
}

}  // namespace

bool ask_compress_settings(HWND owner, int width, int height, CompressChoice* choice) {
  // Can live on the stack because DialogBoxParamA returns only after the dialog has ended. Its
  // failure values, 0 and -1, differ from IDOK and so count as cancelled.
  DialogState state{width, height, choice};
  return DialogBoxParamA(program_instance(), MAKEINTRESOURCEA(IDD_COMPRESS_SETTINGS), owner,
                         settings_procedure, reinterpret_cast<LPARAM>(&state)) == IDOK;
}

}  // namespace qln
