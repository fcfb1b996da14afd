// One run of the tool: the checked global options, the image and the
// booted session over it, and the way results and errors are reported.
// The command handlers work through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/lib/app.h"
#include "cli/lib/areas.h"
#include "cli/lib/exclusive_lock.h"
#include "cli/lib/args.h"
#include "cli/lib/output.h"
#include "cli/lib/session.h"

namespace cli {

struct Command;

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
  int Run(const Command &command, const Args &args);
  // Checks a line's arguments and runs its handler over the open session
  // (a shell session).
  int RunInSession(const Command &command, const Args &args);

  // Argument checks run before the image is opened: the variable of a
  // command about one variable, and also the attributes and value of a
  // write, into the request.
  std::optional<int> PrepareVariable(const Args &args);
  std::optional<int> PrepareWrite(const Args &args);

  // Opens the image file and boots over it in place: the flash is the file
  // itself, so each write reaches it as the flash takes it (a mount). An
  // exit status when the image cannot be opened or the service does not
  // start.
  std::optional<int> OpenInPlace(const std::string &command);

  // Output. Every result is one JSON object under --json, text otherwise.
  void Result(json object, const std::string &text);
  // A refused request: the status of the service.
  // Detail, when given, says what was checked.
  int Fail(const std::string &command, const std::string &what, EFI_STATUS status,
           const std::string &detail = "");
  int Error(const std::string &command, const std::string &message, int code);
  int Usage(const std::string &message);
  void Note(const std::string &message);

  Streams &io() { return io_; }
  const Globals &globals() const { return globals_; }
  bool json_output() const { return globals_.json; }
  Session &session() { return *session_; }
  const Request &request() const { return request_; }
  const AreaLayout &layout() const { return layout_; }
  // The image as read (the factory image when there was no file).
  const std::vector<uint8_t> &original() const { return original_; }
  uint32_t mode() const { return mode_; }
  std::optional<uint64_t> cut_after() const { return cut_after_; }
  bool area_given() const { return area_option_.has_value(); }
  bool in_shell() const { return in_shell_; }
  void set_in_shell() { in_shell_ = true; }
  // Some request changed the store and its result stands: the image is
  // written back.
  void Keep() { kept_ = true; }

  // The session's settings for the global options, Phase and Cut.
  SessionSettings Settings(Phase phase, std::optional<uint64_t> cut, bool verbose);
  // Tells that the cut of --cut-after struck, and whether the image file
  // was left as the cut left it.
  void NotePowerCut(bool written);

 private:
  // Loads the image (or the factory image for a command that only reads,
  // when there is no file) and starts the service.
  std::optional<int> Open(bool read_only, bool in_place = false);
  int Finish(bool writes, int status);

  Streams io_;
  Globals globals_;
  std::optional<AreaLayout> area_option_;
  uint32_t mode_ = 0;
  Phase phase_ = Phase::kDxe;
  std::optional<uint64_t> cut_after_;

  std::vector<uint8_t> original_;
  bool from_file_ = false;  // false: the factory image in memory
  AreaLayout layout_;
  std::unique_ptr<Session> session_;
  // A command that writes holds the image's lock for its run, so that it
  // never replaces an image a mount is writing.
  ExclusiveLock write_lock_;
  bool kept_ = false;
  bool in_shell_ = false;
  std::string current_command_;
  Request request_;
};

}  // namespace cli
