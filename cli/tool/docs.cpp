#include "cli/tool/docs.h"

#include <CLI/CLI.hpp>

#include <set>
#include <sstream>
#include <vector>

#include "cli/tool/command_line.h"
#include "cli/commands/commands.h"
#include "cli/tool/guids.h"
#include "cli/image/image_lock.h"
#include "cli/service/session.h"

namespace cli {
namespace {

// One option or argument of a command, as the parser declares it.
struct OptionDoc {
  std::string name;   // "--guid", or "NAME" for an argument
  std::string value;  // "GUID"; empty for a flag or an argument
  std::string help;
  bool argument = false;
  bool required = false;
};

std::vector<OptionDoc> OptionsOf(const CLI::App *command) {
  std::vector<OptionDoc> options;
  for (const CLI::Option *option : command->get_options()) {
    if (option == command->get_help_ptr()) continue;
    OptionDoc doc;
    doc.argument = option->get_positional();
    doc.name = option->get_name();
    doc.value = doc.argument || option->get_type_size() == 0 ? "" : option->get_type_name();
    doc.help = option->get_description();
    doc.required = option->get_required();
    options.push_back(doc);
  }
  return options;
}

std::string Synopsis(const std::string &name, const std::vector<OptionDoc> &options) {
  std::string text = name;
  for (const OptionDoc &option : options) {
    if (option.argument) continue;
    text += " [" + option.name + (option.value.empty() ? "" : " " + option.value) + "]";
  }
  for (const OptionDoc &option : options) {
    if (option.argument) text += option.required ? " " + option.name : " [" + option.name + "]";
  }
  return text;
}

// Text for roff: backslashes and dashes escaped, no line starting with a
// control character.
std::string Roff(const std::string &text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    line_start = c == '\n';
  }
  return out;
}

void CommandSection(std::ostringstream &out, const CLI::App *command, const Command &row,
                    bool shell) {
  std::vector<OptionDoc> options = OptionsOf(command);
  out << ".SS \"" << Roff(Synopsis(row.name, options)) << "\"\n" << Roff(row.help) << ".\n";
  for (const OptionDoc &option : options) {
    out << ".TP\n.B " << Roff(option.name)
        << (option.value.empty() ? "" : " \\fI" + Roff(option.value) + "\\fR") << "\n"
        << Roff(option.help) << "\n";
  }
  std::string example = row.example;
  if (shell && example.rfind("smmvar ", 0) == 0) example = example.substr(7);
  out << ".PP\nExample:\n.RS\n.nf\n" << Roff(example) << "\n.fi\n.RE\n";
}

std::string Words(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

std::string ManPage() {
  CLI::App app, shell;
  Globals globals;
  OptionValues values, shell_values;
  BuildCommandLine(app, &globals, values, Scope::kCommandLine);
  BuildCommandLine(shell, nullptr, shell_values, Scope::kShell);

  std::ostringstream out;
  out << ".TH SMMVAR 1 \"\" \"" << Roff(VersionText()) << "\" \"User Commands\"\n"
      << ".SH NAME\nsmmvar \\- read and change the variables of an NVRAM flash image through the "
         "variable service\n"
      << ".SH SYNOPSIS\n.B smmvar\n[\\fIGLOBAL OPTIONS\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR] "
         "[\\fIARGUMENTS\\fR]\n"
      << ".SH DESCRIPTION\n"
      << Roff(ToolDescription()) << "\n"
      << ".PP\nThe image is nvram.img in the current directory unless \\-\\-image or "
         "$SMMVAR_IMAGE names another; only that default falls back to the built\\-in factory "
         "image (in memory) when it does not exist, and only for a command that reads.\n"
      << ".SH GLOBAL OPTIONS\nGiven before or after the command.\n";
  for (const GlobalOption &option : kGlobalOptions)
    out << ".TP\n.B " << Roff(option.name)
        << (option.value_name ? " \\fI" + Roff(option.value_name) + "\\fR" : "") << "\n"
        << Roff(option.help) << "\n";
  out << ".TP\n.B \\-\\-version\nPrint the version and exit\n"
      << ".TP\n.B \\-h, \\-\\-help\nPrint the help and exit (after a command: its help)\n";
  out << ".SH COMMANDS\n";
  for (const Command &row : AllCommands())
    if (GivenIn(row, Scope::kCommandLine))
      CommandSection(out, app.get_subcommand(row.name), row, false);
  out << ".SH SHELL SESSIONS\nThe shell command reads one command a line, in the syntax above "
         "without the program name and the global options, and runs them all in one boot. "
         "Besides the commands above it takes these, and quit.\n";
  for (const Command &row : AllCommands())
    if (row.scope == Scope::kShell) CommandSection(out, shell.get_subcommand(row.name), row, true);
  out << ".SH JSON OUTPUT\nWith \\-\\-json every result is one JSON object on a line of standard "
         "output, \\fBcommand\\fR and \\fBstatus\\fR first. The status is the EFI status name of "
         "the service's answer (EFI_SUCCESS, EFI_NOT_FOUND, ...), or one of: \\fBusage\\fR (the "
         "command line is wrong), \\fBerror\\fR (a failure outside the service: a file, a "
         "directory, the image), \\fBpower\\-cut\\fR (\\-\\-cut\\-after struck). A variable is "
         "\\fBname\\fR, \\fBguid\\fR, \\fBattr\\fR and \\fBdata\\fR (hex) in every command. The "
         "project's docs/usage.md gives the whole schema.\n";
  out << ".SH ENVIRONMENT\n.TP\n.B SMMVAR_IMAGE\nThe image file when \\-\\-image is not given.\n"
      << ".TP\n.B SMMVAR_LOCK_TIMEOUT\nSeconds a run waits for another run's lock on the image "
         "before it gives up (default "
      << kLockWaitSeconds
      << "; 0 gives up at once). A run that "
         "finds the image mounted answers at once.\n"
      << ".SH EXIT STATUS\n"
      << Roff(ExitStatusText()) << "\n"
      << ".SH FILES\n.TP\n.B nvram.img\nThe default image, in the current directory.\n"
      << ".SH SEE ALSO\n.BR efibootmgr (8),\n.BR efivar (1)\n";
  return out.str();
}

std::string BashCompletion() {
  CLI::App app;
  Globals globals;
  OptionValues values;
  BuildCommandLine(app, &globals, values, Scope::kCommandLine);

  std::vector<std::string> globals_words, valued_globals, commands;
  for (const GlobalOption &option : kGlobalOptions) {
    globals_words.push_back(option.name);
    if (option.value_name) valued_globals.push_back(option.name);
  }
  globals_words.insert(globals_words.end(), {"--help", "--version"});
  std::set<std::string> file_options, other_valued;
  std::ostringstream cases;
  for (const Command &row : AllCommands()) {
    if (!GivenIn(row, Scope::kCommandLine)) continue;
    commands.push_back(row.name);
    std::vector<std::string> words;  // --help comes with the global options
    bool directory = false;
    for (const OptionDoc &option : OptionsOf(app.get_subcommand(row.name))) {
      if (option.argument) {
        directory |= option.name == "DIR";
        continue;
      }
      words.push_back(option.name);
      if (option.value == "FILE" || option.value == "PATH")
        file_options.insert(option.name);
      else if (!option.value.empty())
        other_valued.insert(option.name);
    }
    // help takes a command name, the others their options.
    cases << "    " << row.name << ")\n      words=\""
          << (std::string(row.name) == "help" ? "$commands" : Words(words)) << "\"";
    if (directory)
      cases << "\n      [[ $cur == -* ]] || { COMPREPLY=($(compgen -d -- \"$cur\")); return; }";
    cases << " ;;\n";
  }
  for (const GlobalOption &option : kGlobalOptions)
    if (option.value_name && std::string(option.value_name) == "PATH")
      file_options.insert(option.name);
  other_valued.erase("--guid");
  other_valued.erase("--attrs");
  for (const std::string &name : valued_globals)
    if (!file_options.count(name) && name != "--phase") other_valued.insert(name);

  std::string guid_names;
  for (char c : GuidNames())
    if (c != ',') guid_names += c;
  auto alternatives = [](const std::set<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : "|") + name;
    return text;
  };
  std::string valued_pattern;
  for (const std::string &name : valued_globals)
    valued_pattern += (valued_pattern.empty() ? "" : "|") + name;

  std::string phases;
  for (Phase phase : {Phase::kDxe, Phase::kLocked, Phase::kBooting, Phase::kRuntime})
    phases += (phases.empty() ? "" : " ") + PhaseName(phase);

  std::ostringstream out;
  out << "# bash completion for smmvar, made from its command table (" << VersionText() << ")\n"
      << "_smmvar() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      << "  local commands=\"" << Words(commands) << "\"\n"
      << "  local globals=\"" << Words(globals_words) << "\"\n"
      << "  COMPREPLY=()\n"
      << "  case $prev in\n"
      << "    " << alternatives(file_options)
      << ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
      << "    --phase) COMPREPLY=($(compgen -W \"" << phases << "\" -- \"$cur\")); return ;;\n"
      << "    --guid) COMPREPLY=($(compgen -W \"" << guid_names << "\" -- \"$cur\")); return ;;\n"
      << "    --attrs) COMPREPLY=($(compgen -W \"NV,BS,RT NV,BS BS,RT NV,BS,RT,AT 0\" -- "
         "\"$cur\")); return ;;\n"
      << "    " << alternatives(other_valued) << ") return ;;\n"
      << "  esac\n"
      << "  local i command=\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    case ${COMP_WORDS[i]} in\n"
      << "      " << valued_pattern << ") ((i++)) ;;\n"
      << "      -*) ;;\n"
      << "      *) command=${COMP_WORDS[i]}; break ;;\n"
      << "    esac\n"
      << "  done\n"
      << "  local words\n"
      << "  case $command in\n"
      << "    \"\") words=\"$commands\" ;;\n"
      << cases.str() << "  esac\n"
      << "  [ \"$command\" = help ] || words=\"$words $globals\"\n"
      << "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      << "}\n"
      << "complete -F _smmvar smmvar ./smmvar\n";
  return out.str();
}

}  // namespace cli
