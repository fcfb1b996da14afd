#include "cli/tool/tool.h"

#include <algorithm>
#include <iostream>
#include <iterator>

#include "cli/tool/attributes.h"
#include "cli/formats/board_file.h"
#include "cli/formats/efivarfs.h"
#include "cli/commands/commands.h"
#include "cli/service/defaults.h"
#include "cli/tool/guids.h"
#include "cli/commands/handlers.h"
#include "cli/image/image_access.h"
#include "cli/image/image_file.h"
#include "cli/image/area_ranges.h"
#include "cli/image/image_layout.h"
#include "cli/picture/image_report.h"
#include "platform/nvram_volume.h"
#include "cli/image/input_files.h"
#include "cli/formats/key_lists.h"
#include "cli/tool/numbers.h"
#include "cli/service/passwords.h"
#include "cli/tool/status.h"
#include "cli/picture/store_report.h"
#include "cli/tool/values.h"
#include "uefi/guids.h"

namespace cli {

std::optional<int> Tool::Configure() {
  if (!globals_.area.empty()) {
    std::string error;
    area_option_ = ParseAreaOption(globals_.area, &error);
    if (!area_option_) return Usage(error);
  }
  std::optional<uint64_t> mode = ParseNumber(globals_.mode);
  if (!mode || *mode > UINT32_MAX)
    return Usage("--mode takes a 32-bit number, not '" + globals_.mode + "'");
  mode_ = static_cast<uint32_t>(*mode);
  std::optional<Phase> phase = ParsePhase(globals_.phase);
  if (!phase)
    return Usage("--phase takes dxe, locked, ready-to-boot or runtime, not '" + globals_.phase +
                 "'");
  phase_ = *phase;
  if (!globals_.cut_after.empty()) {
    std::optional<uint64_t> cut = ParseNumber(globals_.cut_after);
    if (!cut || *cut == 0)
      return Usage("--cut-after takes a flash event count of 1 or more, not '" +
                   globals_.cut_after + "'");
    cut_after_ = *cut;
  }
  if (!globals_.board.empty()) {
    FileError file_error;
    std::optional<std::vector<uint8_t>> text =
        ReadWholeFile(globals_.board, &file_error, SmallFileLimits("board file"));
    if (!text) return Error(current_command_, file_error.message, kExitFailure);
    std::string error;
    board_ = ParseBoardSettings(std::string(text->begin(), text->end()), &error);
    if (!board_) return Usage("--board " + globals_.board + ": " + error);
  }
  return std::nullopt;
}

int Tool::Usage(const std::string &message) {
  std::string see;
  if (message.find("lists the commands") == std::string::npos)
    see = in_shell_                  ? " (see 'help')"
          : current_command_.empty() ? " (see 'smmvar --help')"
                                     : " (see 'smmvar " + current_command_ + " --help')";
  io_.err << "error: " << message << see << "\n";
  Emit({{"command", current_command_}, {"status", "usage"}, {"error", message}});
  return kExitUsage;
}

void Tool::Emit(json object) {
  if (!globals_.json) return;
  if (session_ != nullptr && !from_file_) object["builtin_image"] = true;
  io_.out << object.dump() << "\n";
  ++emitted_;
}

void Tool::Result(json object, const std::string &text) {
  if (globals_.json)
    Emit(std::move(object));
  else
    io_.out << text;
}

int Tool::Fail(const std::string &command, const std::string &what, EFI_STATUS status,
               const std::string &reason) {
  bool cut = session_ != nullptr && session_->PowerLost();
  std::string message = what + ": " + DescribeStatus(status);
  std::string why = cut ? "the power was cut (--cut-after)" : reason;
  io_.err << "error: " << message << (why.empty() ? "" : ": " + why) << "\n";
  json object{{"command", command}, {"status", cut ? "power-cut" : StatusName(status)}};
  if (has_request_) {
    object["name"] = Utf16ToUtf8(request_.id.name);
    object["guid"] = FormatGuid(request_.id.guid);
  }
  object["error"] = message;
  if (!why.empty()) object["reason"] = why;
  if (cut) {
    object["efi_status"] = StatusName(status);
    object["flash_event"] = *cut_after_;
  }
  Emit(std::move(object));
  return kExitFailure;
}

int Tool::Error(const std::string &command, const std::string &message, int code,
                const std::string &reason, json extra) {
  io_.err << "error: " << message << "\n";
  json object{{"command", command}, {"status", "error"}, {"error", message}};
  if (!reason.empty()) object["reason"] = reason;
  if (extra.is_object())
    for (auto &[key, value] : extra.items()) object[key] = value;
  Emit(std::move(object));
  return code;
}

void Tool::ReinitialiseAreas(std::vector<uint8_t> *image, bool in_memory) {
  auto redo = [&](const char *which, uint64_t at, bool main) {
    std::optional<std::string> held = RangeContent(*firmware_, at, layout_.size);
    if (!held) return;
    const std::vector<uint8_t> fresh =
        main ? platform::EmptyArea(layout_.size) : std::vector<uint8_t>(layout_.size, 0xFF);
    std::copy(fresh.begin(), fresh.end(), image->begin() + static_cast<ptrdiff_t>(at));
    Note(std::string("--reinit-area: the ") + which + " area " + Hex(at) + "-" +
         Hex(at + layout_.size - 1) + " held " + *held + "; it is " +
         (main ? "an empty NVRAM area" : "erased") + " now" +
         (in_memory ? " in memory (the command only reads)" : ""));
  };
  redo("main", layout_.offset, true);
  if (layout_.spare_offset) redo("spare", *layout_.spare_offset, false);
}

void Tool::NoteSpareBelow() {
  // An erased range below a lone NVRAM volume is taken as its spare: the
  // next compaction writes there and retires the volume above.
  if (!layout_.spare_offset || *layout_.spare_offset > layout_.offset) return;
  std::span<const uint8_t> spare(original_.data() + *layout_.spare_offset, layout_.size);
  if (std::all_of(spare.begin(), spare.end(), [](uint8_t byte) { return byte == 0xFF; }))
    Note("note: the erased " + Hex(layout_.size) + " bytes at " + Hex(*layout_.spare_offset) +
         ", below the lone NVRAM volume at " + Hex(layout_.offset) +
         ", are taken as its spare (a compaction writes there); --area " + Hex(layout_.offset) +
         ":" + Hex(layout_.size) + " keeps the volume alone");
}

void Tool::Note(const std::string &message) { io_.err << "smmvar: " << message << "\n"; }

void Tool::NoteWaiting() { Note("waiting for " + globals_.image + ": another run holds its lock"); }

bool Tool::HoldImage(FileError *error) {
  return lock_.Hold(
      globals_.image, true, [this] { NoteWaiting(); }, error);
}

void Tool::WarnSingleArea(bool single_area) {
  if (!single_area || warned_single_area_) return;
  warned_single_area_ = true;
  Note(
      "warning: the image has no spare area: a power cut during a compaction can lose every "
      "variable");
}

void Tool::NotePowerCut(bool written) {
  Note("power cut in flash event " + std::to_string(*cut_after_) + " (--cut-after): " +
       (written ? globals_.image + " is left as the cut left it"
                : "the image file is unchanged (the command only reads)"));
}

SessionSettings Tool::Settings(Phase phase, std::optional<uint64_t> cut, bool verbose) {
  SessionSettings settings;
  settings.mode_flags = mode_;
  settings.phase = phase;
  settings.cut_after = cut;
  settings.builtin_defaults = BuiltInDefaults();
  if (firmware_) OfferVolumes(*firmware_, boot_volumes_, &settings);
  settings.board = board_;
  if (verbose) {
    std::ostream &err = io_.err;
    settings.trace = [&err](const std::string &line) { err << "smmvar: " << line << "\n"; };
  }
  return settings;
}

std::optional<int> Tool::OpenInPlace(const std::string &command) {
  current_command_ = command;
  return Open(false, true);
}

std::optional<int> Tool::Open(bool read_only, bool in_place) {
  FileError error;
  std::optional<std::vector<uint8_t>> image = lock_.Acquire(
      globals_.image, !read_only, [this] { NoteWaiting(); }, &error);
  // Only the default image falls back to the built-in one: a path the user
  // named that does not exist is an error, not an empty store.
  if (!image && error.missing && read_only && !area_option_ && !globals_.image_given) {
    Note(globals_.image +
         " does not exist: reading the built-in factory image (in memory); "
         "'smmvar init' writes it out");
    EFI_STATUS status = EFI_SUCCESS;
    image = FactoryImage(kDefaultAreaSize, true, Settings(Phase::kDxe, std::nullopt, false),
                         &status, nullptr);
    if (EFI_ERROR(status))
      return Error(current_command_, "the factory image did not boot: " + DescribeStatus(status),
                   kExitFailure);
  } else if (!image) {
    std::string init =
        globals_.image_given ? "smmvar --image " + globals_.image + " init" : "smmvar init";
    return Error(current_command_,
                 error.message + (error.missing ? " (make one with '" + init + "')" : ""),
                 kExitImage);
  } else {
    from_file_ = true;
    // A shell may only read; its write-back is checked when it comes.
    if (!read_only && current_command_ != "shell")
      if (std::optional<std::string> why = WhyNotWritable(globals_.image))
        return Error(current_command_, *why, kExitImage);
  }
  original_ = *image;
  if (original_.empty() || original_.size() % kAreaAlignment != 0)
    return Error(current_command_,
                 globals_.image + ": not an NVRAM image: its size " + Hex(original_.size()) +
                     " is not a non-zero multiple of 4 KiB",
                 kExitImage);
  // The image as a whole: a flash descriptor and its BIOS region, or a
  // BIOS region, or only the NVRAM areas.
  firmware_ = platform::ParseFirmwareImage(original_);
  boot_volumes_ = VolumesForBoot(*firmware_);
  if (area_option_) {
    layout_ = *area_option_;
  } else {
    std::string why;
    std::optional<AreaLayout> found = LocateAreas(*firmware_, &why);
    if (!found) {
      // info still shows what the walk found.
      if (current_command_ == "info" && !globals_.json)
        io_.out << ImageLayoutText(*firmware_, AreaLayout{});
      const std::string store = OtherVariableStore(*firmware_);
      json extra;
      if (current_command_ == "info") extra["image"] = ImageLayoutJson(*firmware_, AreaLayout{});
      return Error(current_command_, globals_.image + ": " + why, kExitImage,
                   store.empty() ? why : store, std::move(extra));
    }
    layout_ = *found;
    NoteSpareBelow();
  }
  if (std::optional<std::string> reason = CheckLayout(layout_, original_.size()))
    return Error(current_command_, globals_.image + ": " + *reason, kExitImage);
  // The image the boot starts from: the file, or with --reinit-area over
  // a range that holds something else, that range made a fresh area (the
  // main area an empty store, the spare erased).
  std::vector<uint8_t> boot_image = original_;
  if (area_option_) {
    std::optional<std::string> why = ForeignAreaContent(*firmware_, layout_, "--reinit-area");
    if (why && !globals_.reinit_area)
      return Error(current_command_, globals_.image + ": " + *why, kExitImage, *why);
    // A mount works on the file itself, not on a copy the tool prepares.
    if (why && in_place)
      return Usage(current_command_ + " does not re-initialise areas; run 'smmvar --image " +
                   globals_.image + " --reinit-area --area " + globals_.area + " compact' first");
    if (why) ReinitialiseAreas(&boot_image, read_only);
  }
  ImageReport areas = InspectAreas(boot_image, layout_);
  // A file with no descriptor and no volume at all, whose areas the tool
  // found itself, holds nothing but them.
  const bool only_areas =
      !area_option_ && !firmware_->has_descriptor && firmware_->volumes.empty();
  auto cut_short = [&](uint64_t offset) {
    return HeaderOfCutRewrite(std::span<const uint8_t>(boot_image).subspan(offset, layout_.size),
                              only_areas);
  };
  const bool rewrite_cut =
      cut_short(layout_.offset) || (layout_.spare_offset && cut_short(*layout_.spare_offset));
  // Erased areas (blank flash, or an erase the power cut right after) hold
  // nothing to lose: the driver starts a store there as on a new board.
  auto erased = [&](uint64_t offset) {
    const std::span<const uint8_t> area =
        std::span<const uint8_t>(boot_image).subspan(offset, layout_.size);
    return std::all_of(area.begin(), area.end(), [](uint8_t byte) { return byte == 0xFF; });
  };
  const bool blank =
      erased(layout_.offset) && (!layout_.spare_offset || erased(*layout_.spare_offset));
  if (!areas.main.header_valid && !(areas.spare && areas.spare->header_valid) && !rewrite_cut &&
      !blank)
    return Error(current_command_,
                 globals_.image + ": not an NVRAM image: no firmware volume of " +
                     Hex(layout_.size) + " bytes at " + Hex(layout_.offset) +
                     (layout_.spare_offset ? " or " + Hex(*layout_.spare_offset) : "") +
                     " (use --area to say where the areas are)",
                 kExitImage);

  // The driver re-creates a store that no area holds whole; what it held
  // is gone.
  if (blank)
    Note(globals_.image + ": the areas are erased: the store starts empty with the built-in "
         "defaults");
  else if (!areas.any_usable)
    Note(globals_.image + ": no area holds a usable store (a power cut stopped its rewrite): the "
         "store starts again empty with the built-in defaults; every variable it held is lost");
  SessionSettings settings = Settings(phase_, cut_after_, globals_.verbose);
  if (in_place) settings.backing_file = globals_.image;
  session_ = std::make_unique<Session>(boot_image, layout_, std::move(settings));
  EFI_STATUS status = session_->Start();
  if (EFI_ERROR(status) && !session_->PowerLost())
    return Error(current_command_,
                 globals_.image + ": the variable service did not start over the image: " +
                     DescribeStatus(status),
                 kExitImage);
  return std::nullopt;
}

int Tool::Run(const Command &command, CommandOptions &options) {
  current_command_ = command.name;
  has_request_ = false;
  if (command.check != nullptr)
    if (std::optional<int> code = command.check(*this, options)) return *code;
  if (!command.boots) return command.handler(*this, options);
  if (std::optional<int> code = Open(!command.writes)) return *code;
  int status = session_->PowerLost() ? kExitPowerCut : command.handler(*this, options);
  return Finish(command.writes, status);
}

int Tool::RunInSession(const Command &command, CommandOptions &options) {
  has_request_ = false;
  if (command.check != nullptr)
    if (std::optional<int> code = command.check(*this, options)) return *code;
  int status = command.handler(*this, options);
  NoteDropped();
  return status;
}

void Tool::NoteDropped() {
  for (const Session::DroppedVariable &dropped : session_->TakeDroppedVariables())
    Note("warning: the compaction left out " + VariableText(dropped.id) +
         DropReason(dropped.for_name));
}

int Tool::Finish(bool writes, int status) {
  bool cut = session_->PowerLost();
  bool write = from_file_ && writes && (kept_ || cut);
  if (cut) {
    NotePowerCut(write);
    if (emitted_ == 0)
      Emit({{"command", current_command_},
            {"status", "power-cut"},
            {"flash_event", *cut_after_},
            {"image_written", write}});
    status = kExitPowerCut;
  } else if (cut_after_) {
    Note("no power cut: the run made only " + std::to_string(session_->FlashEvents()) +
         " flash events");
  } else if (globals_.verbose) {
    Note("the run made " + std::to_string(session_->FlashEvents()) + " flash events");
  }
  std::span<const uint8_t> content = session_->Content();
  if (write && !std::equal(content.begin(), content.end(), original_.begin(), original_.end())) {
    if (std::optional<std::string> why = WhyNotWritable(globals_.image)) {
      io_.err << "error: " << *why << "\n";
      return kExitImage;
    }
    FileError error;
    if (!ReplaceFile(globals_.image, content, false, &error)) {
      io_.err << "error: " << error.message << " (the image is unchanged)\n";
      return kExitFailure;
    }
  }
  // Told once the image holds the result.
  NoteDropped();
  session_.reset();
  lock_.Release();
  return status;
}

std::optional<int> Tool::PrepareVariable(const VariableArgs &args) {
  // An efivarfs file name ("BootOrder-8be4df61-…") without --guid names its
  // variable, as efivar -n and the files under /sys/firmware/efi/efivars do.
  if (!args.guid)
    if (std::optional<VariableId> file = ParseEfivarfsFileName(args.name)) {
      request_ = Request{*file, kDefaultAttributes, {}};
      has_request_ = true;
      return std::nullopt;
    }
  std::optional<std::u16string> name = Utf8ToUtf16(args.name);
  if (!name || name->empty() || name->find(u'\0') != std::u16string::npos)
    return Usage("the variable name must be non-empty UTF-8 text");
  // The signature databases live under their own GUID, as efi-readvar and
  // sbvarsign take them; their "...Default" copies are global variables.
  EFI_GUID guid = *name == u"db" || *name == u"dbx" || *name == u"dbt" || *name == u"dbr"
                      ? gEfiImageSecurityDatabaseGuid
                      : gEfiGlobalVariableGuid;
  if (args.guid) {
    std::optional<EFI_GUID> parsed = ParseGuid(*args.guid);
    if (!parsed)
      return Usage("--guid takes the registry form (8-4-4-4-12 hex digits), one of: " +
                   GuidNames() + ", or a name efivar -L lists; not '" + *args.guid + "'");
    guid = *parsed;
  }
  request_ = Request{VariableId{*name, guid}, kDefaultAttributes, {}};
  has_request_ = true;
  return std::nullopt;
}

std::optional<int> Tool::TakeLeadingAttributes(const SetArgs &args, std::vector<uint8_t> *data) {
  // sbvarsign --include-attrs puts the attribute word before the .auth
  // data: the word then gives the attributes, and the rest is the write.
  if (HasTimeBasedDescriptor(*data) || data->size() <= 4 ||
      !HasTimeBasedDescriptor(std::vector<uint8_t>(data->begin() + 4, data->end())))
    return std::nullopt;
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word |= static_cast<uint32_t>((*data)[i]) << (8 * i);
  if (args.attrs && (word & ~kAppendWrite) != (request_.attributes & ~kAppendWrite))
    return Usage("--data-file " + *args.data_file + " begins with the attribute word " +
                 AttributeText(word) + " (sbvarsign --include-attrs), not --attrs " +
                 AttributeText(request_.attributes));
  request_.attributes = word | (request_.attributes & kAppendWrite);
  data->erase(data->begin(), data->begin() + 4);
  Note(*args.data_file +
       " begins with its attribute word (sbvarsign --include-attrs): written as " +
       AttributeText(request_.attributes));
  return std::nullopt;
}

std::optional<int> Tool::PrepareWrite(const SetArgs &args) {
  if (std::optional<int> code = PrepareVariable(args)) return code;
  if (args.attrs) {
    std::string error;
    std::optional<uint32_t> parsed = ParseAttributes(*args.attrs, &error);
    if (!parsed) return Usage("--attrs: " + error);
    request_.attributes = *parsed;
  }
  if (args.append) request_.attributes |= kAppendWrite;

  struct Form {
    const char *option;
    const std::optional<std::string> *value;
  } forms[] = {{"--data-file", &args.data_file},
               {"--hex", &args.hex},
               {"--string", &args.string},
               {"--utf16", &args.utf16},
               {"--u8", &args.u8},
               {"--u16", &args.u16},
               {"--u32", &args.u32},
               {"--u64", &args.u64}};
  const Form *chosen = nullptr;
  size_t given = 0;
  for (const Form &form : forms) {
    if (form.value->has_value()) {
      ++given;
      chosen = &form;
    }
  }
  if (given != 1)
    return Usage(
        "set takes exactly one of --data-file, --hex, --string, --utf16, --u8, --u16, "
        "--u32, --u64");
  std::string option = chosen->option, value = **chosen->value, error;
  std::optional<std::vector<uint8_t>> data;
  if (option == "--data-file") {
    FileError file_error;
    if (value == "-" && in_shell_)
      return Usage("--data-file -: standard input holds the session's commands");
    if (value == "-") {
      // Standard input stops at the limit of a file, as a stream would.
      std::string bytes;
      char chunk[1 << 16];
      while (bytes.size() <= kMaximumSmallFileSize && io_.in.read(chunk, sizeof chunk).gcount() > 0)
        bytes.append(chunk, static_cast<size_t>(io_.in.gcount()));
      if (bytes.size() > kMaximumSmallFileSize)
        return Error("set", "standard input: more than " + SmallFileLimits("value").too_large,
                     kExitFailure);
      data = std::vector<uint8_t>(bytes.begin(), bytes.end());
    } else {
      data = ReadWholeFile(value, &file_error, SmallFileLimits("value"));
    }
    if (!data) return Error("set", file_error.message, kExitFailure);
    if (std::optional<int> code = TakeLeadingAttributes(args, &*data)) return code;
  } else {
    if (option == "--hex")
      data = ParseHexBytes(value, &error);
    else if (option == "--string")
      data = AsciiZ(value);
    else if (option == "--utf16")
      data = Utf16Z(value, &error);
    else
      data = LittleEndian(value, static_cast<unsigned>(std::stoi(option.substr(3)) / 8), &error);
    // The parser's message may quote the value, which here is a password.
    if (!data && PasswordRequestOf(request_.id) != PasswordRequest::kNone)
      return Usage(option + ": the value does not parse (not shown: it is a password)");
    if (!data) return Usage(error);
  }
  request_.data = std::move(*data);
  return std::nullopt;
}

}  // namespace cli
