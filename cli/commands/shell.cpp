// The shell: commands from standard input, one a line, all in one boot.
#include <CLI/CLI.hpp>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "cli/tool/command_line.h"
#include "cli/commands/commands.h"
#include "cli/commands/handlers.h"
#include "cli/service/passwords.h"
#include "cli/tool/tool.h"

namespace cli {
namespace {

// Splits a shell line into words: white space separates them, '...' and
// "..." quote, a backslash escapes the next character (outside '...').
std::optional<std::vector<std::string>> SplitWords(const std::string &line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word, because a quoted empty string ('' or "") is a word although it adds no
  // characters.
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Tested before the backslash, which is therefore an ordinary character inside '...'.
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        word += c;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (quote == '"') {
      if (c == '"')
        quote = 0;
      else
        word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) return std::nullopt;
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace

// A failed line does not stop the shell; it only makes the final exit code a failure, and later
// successes do not clear it.
int ShellCommand(Tool &tool) {
  tool.set_in_shell();
  int result = kExitOk;
  std::string line;
  while (std::getline(tool.io().in, line)) {
    std::optional<std::vector<std::string>> words = SplitWords(line);
    if (!words) {
      result = tool.Usage(WithoutPassword(line, "unbalanced quotes in '" + line + "'"));
      continue;
    }
    // A # starts a comment only at the beginning of the first word.
    if (words->empty() || (*words)[0][0] == '#') continue;
    if ((*words)[0] == "quit" || (*words)[0] == "exit") break;
    const Command *command = FindCommand((*words)[0]);
    if (command == nullptr || !GivenIn(*command, Scope::kShell)) {
      result = tool.Usage(UnknownCommandMessage((*words)[0], Scope::kShell));
      continue;
    }

    // Built anew for each line, so that no option value carries over from an earlier command.
    CLI::App app;
    OptionValues values;
    BuildCommandLine(app, nullptr, values, Scope::kShell);
    // CLI11 takes the words of a vector from the back, so they are handed over in reverse order.
    std::vector<std::string> reversed(words->rbegin(), words->rend());
    try {
      app.parse(reversed);
    } catch (const CLI::CallForHelp &) {
      tool.io().out << HelpText(Scope::kShell, command->name);
      continue;
    } catch (const CLI::ParseError &e) {
      result = tool.Usage(WithoutPassword(line, e.what()));
      continue;
    }
    int status = tool.RunInSession(*command, *values.at(command));
    if (status != kExitOk) result = kExitFailure;
    // A power cut ends the session at once, and its exit code replaces any earlier result.
    if (tool.session().PowerLost()) return kExitPowerCut;
  }
  return result;
}

}  // namespace cli
