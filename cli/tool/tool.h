// One run of the tool: the checked global options, the image and the
// booted session over it, and the way results and errors are reported.
// The command handlers work through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tool/app.h"
#include "cli/image/areas.h"
#include "cli/image/image_lock.h"
#include "cli/image/image_volumes.h"
#include "cli/tool/options.h"
#include "cli/tool/output.h"
#include "cli/service/reasons.h"
#include "cli/service/session.h"

namespace cli {

struct Command;
struct SetArgs;
struct VariableArgs;

inline constexpr uint64_t kDefaultAreaSize = 0x40000;
inline constexpr uint32_t kDefaultAttributes = 0x7;  // NV|BS|RT

// A variable request as the command line gives it, checked before the
// image is opened.
struct Request {
  VariableId id;
  uint32_t attributes = kDefaultAttributes;
  std::vector<uint8_t> data;
};

class Tool {
 public:
  Tool(Streams streams, Globals globals) : io_(streams), globals_(std::move(globals)) {}

  // Checks the global options; an exit status when they are wrong.
  std::optional<int> Configure();

  // Runs one command: checks its arguments, then (for a command that
  // boots) opens the image and boots, runs the handler, and writes the
  // image back when the command is one that changes it and something was
  // kept (or the power was cut).
  int Run(const Command &command, CommandOptions &options);
  // Checks a line's arguments and runs its handler over the open session
  // (a shell session).
  int RunInSession(const Command &command, CommandOptions &options);

  // Argument checks run before the image is opened: the variable of a
  // command about one variable, and also the attributes and value of a
  // write, into the request.
  std::optional<int> PrepareVariable(const VariableArgs &args);
  std::optional<int> PrepareWrite(const SetArgs &args);

  // Opens the image file and boots over it in place: the flash is the file
  // itself, so each write reaches it as the flash takes it (a mount). The
  // image's exclusive lock is held until the tool ends. An exit status when
  // the image cannot be opened or locked or the service does not start.
  std::optional<int> OpenInPlace(const std::string &command);

  // Output. Every result is one JSON object under --json, text otherwise.
  void Result(json object, const std::string &text);
  // Prints one JSON object (under --json), with the fields every result
  // of the run carries.
  void Emit(json object);
  // A request the service refused: its status, then Reason when the tool
  // can tell why. A request the power cut interrupted says so instead.
  int Fail(const std::string &command, const std::string &what, EFI_STATUS status,
           const std::string &reason = "");
  // A failure outside the service (files, directories, the image); the
  // JSON object adds Reason when given and the fields of Extra.
  int Error(const std::string &command, const std::string &message, int code,
            const std::string &reason = "", json extra = nullptr);
  int Usage(const std::string &message);
  // A line on stderr for the user: "smmvar: ...".
  void Note(const std::string &message);
  // With --reinit-area: the ranges of the layout that hold something else
  // made a fresh area in Image (the main area an empty store, the spare
  // erased), each with a note.
  void ReinitialiseAreas(std::vector<uint8_t> *image, bool in_memory);
  // A note when the layout found takes an erased range below a lone NVRAM
  // volume as its spare.
  void NoteSpareBelow();
  // One line on stderr, once a run, when the image has no spare area.
  void WarnSingleArea(bool single_area);
  // The exclusive lock on the image for a command that writes it without
  // reading it first (init --force); true when there is no file to lock.
  bool HoldImage(FileError *error);
  // The command Usage and Error name under --json, before Run sets it.
  void set_command(const std::string &command) { current_command_ = command; }

  Streams &io() { return io_; }
  const Globals &globals() const { return globals_; }
  bool json_output() const { return globals_.json; }
  Session &session() { return *session_; }
  const Request &request() const { return request_; }
  const AreaLayout &layout() const { return layout_; }
  // The image as read (the factory image when there was no file).
  const std::vector<uint8_t> &original() const { return original_; }
  // The image read as a whole firmware image (its regions, volumes and
  // notes), and the volumes its boot offers.
  const platform::FirmwareImage &firmware() const { return *firmware_; }
  const BootVolumes &boot_volumes() const { return boot_volumes_; }
  uint32_t mode() const { return mode_; }
  std::optional<uint64_t> cut_after() const { return cut_after_; }
  bool area_given() const { return area_option_.has_value(); }
  bool in_shell() const { return in_shell_; }
  void set_in_shell() { in_shell_ = true; }
  // Some request changed the store and its result stands: the image is
  // written back.
  void Keep() { kept_ = true; }
  // The lock requests of this boot (a reboot forgets them).
  LockList &locks() { return locks_; }

  // The session's settings for the global options, Phase and Cut.
  SessionSettings Settings(Phase phase, std::optional<uint64_t> cut, bool verbose);
  // Tells that the cut of --cut-after struck, and whether the image file
  // was left as the cut left it.
  void NotePowerCut(bool written);

 private:
  // Loads the image (or the factory image for a command that only reads,
  // when there is no file) and starts the service.
  std::optional<int> Open(bool read_only, bool in_place = false);
  // A value file that begins with its attribute word (sbvarsign
  // --include-attrs): the word becomes the request's attributes.
  std::optional<int> TakeLeadingAttributes(const SetArgs &args, std::vector<uint8_t> *data);
  int Finish(bool writes, int status);
  void NoteWaiting();
  // Names each variable a compaction of the run left out.
  void NoteDropped();

  Streams io_;
  Globals globals_;
  std::optional<AreaLayout> area_option_;
  uint32_t mode_ = 0;
  Phase phase_ = Phase::kDxe;
  std::optional<uint64_t> cut_after_;
  std::optional<BoardSettings> board_;

  std::vector<uint8_t> original_;
  std::optional<platform::FirmwareImage> firmware_;  // over original_
  BootVolumes boot_volumes_;
  bool from_file_ = false;  // false: the factory image in memory
  size_t emitted_ = 0;      // JSON objects printed
  AreaLayout layout_;
  std::unique_ptr<Session> session_;
  ImageLock lock_;
  bool warned_single_area_ = false;
  bool kept_ = false;
  bool in_shell_ = false;
  std::string current_command_;
  Request request_;
  bool has_request_ = false;  // the command is about request_.id
  LockList locks_;
};

}  // namespace cli
