/*
 * Turns the words after the program's name into one filled-in Arguments, or throws an Error
 * holding a single line of text and the wrong-usage exit code. Two constant tables drive it: the
 * parser looks up the command and then each option in them, and the synopses and help texts are
 * generated from the same entries, so one new entry is both parsed and documented. Each option
 * stores its own value through the function in its entry. Checks that span several arguments, such
 * as the operand count and required options, wait until the whole line has been read. Requests for
 * help or the version return before those checks with the text to print.
 */
#include "cli.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <thread>

#include "psd/error.h"
#include "zinto/host/runtime.h"

namespace psdcomp {
namespace {

// A marker, not a limit: no argument list can hold this many operands, so it cannot be confused
// with a real count. It must be tested before the count is compared.
constexpr size_t kOneOrMore = SIZE_MAX;

// The operands text is for display and messages, while the number in documents is what the parser
// enforces, so the two have to be changed together.
struct Command {
  std::string_view name;
  std::string_view operands;  // in the synopsis, before the options
  size_t documents;           // how many operands it takes (kOneOrMore: at least one)
  std::string_view help;      // what it does, lines of at most 78 columns
};

// The order here is the order in which the general help lists the commands. An option joins a
// command by naming it in its own entry, so renaming a command means changing those lists too.
const Command kCommands[] = {
    {"info", "DOC.psd", 1,
     "Prints the layer tree of DOC: one line per record from the top down,\n"
     "indented by folder, with its number (0 is the bottom record), kind,\n"
     "name, visibility, blend mode, opacities, rectangle and effects."},
    {"flatten", "DOC.psd", 1,
     "Lays every layer that DOC shows over a transparent image of the\n"
     "document's size and writes it as a PNG. What the renderer does not\n"
     "draw (a folder's effects, adjustments it does not apply, unknown\n"
     "blend modes) is named in one note. A document without layers gives\n"
     "its stored composite."},
    {"grade", "DOC.psd IMAGE.png", 2,
     "Grades IMAGE, a flatten of DOC made by any reader, against the\n"
     "composite stored in DOC, as flatten --compare grades its own: per\n"
     "channel on premultiplied 8-bit values, laid over white first where the\n"
     "composite has no alpha; exact when no channel is more than 2 steps off,\n"
     "close when at most 0.5 % of the pixels are more than 8 steps off and\n"
     "the mean difference is at most 0.5 step, off otherwise."},
    {"groups", "DOC.psd", 1,
     "Writes into DIR one PNG per shown layer and per shown folder, in\n"
     "sub-folders that mirror the document's folders and named from the\n"
     "layers' names, the canvas-sized image of all layers (all-layers.png)\n"
     "and manifest.json, which lists every record: its number (0 is the\n"
     "bottom record), name, folder path, kind, visibility, opacities, blend\n"
     "mode, rectangle, effects and file."},
    {"atlas", "DOC.psd [DOC.psd ...]", kOneOrMore,
     "Packs every shown layer and folder of the documents, each drawn as\n"
     "groups draws it and trimmed to its pixels that are not fully\n"
     "transparent, into as few texture pages as it can: DIR/atlas-K.png, with\n"
     "beside each atlas-K.json, its sprite sheet in the JSON-hash layout that\n"
     "engines load (frames named by the layers' folder paths, prefixed by the\n"
     "document's name when there are several), and atlas.manifest.json, which\n"
     "places every sprite in its document."},
    {"demo", "", 0,
     "Runs flatten and groups on the bundled sample documents, writes the PNGs\n"
     "into DIR and prints a summary."},
};

// One option of one or more commands. An option given twice is an error
// unless it is repeatable.
struct Option {
  std::string_view name;      // "--threads", "-o"
  // Matched word by word, so one entry can serve several commands when its help and effect are the
  // same for all of them.
  std::string_view commands;  // the commands that take it, separated by spaces
  // Also steers the parser: when this is not empty, the option consumes the next argument unless
  // its value was attached with '='.
  std::string_view value;     // its value in the help ("N"); empty: a flag
  std::string_view help;      // lines of at most 56 columns
  // A plain function pointer, so the lambdas in the table cannot capture anything; all they can
  // change is the Arguments they are handed. A flag's function receives an empty string.
  void (*set)(Arguments&, const std::string& value);
  // A required option is looked for once the whole line is parsed, and it stands without brackets
  // in the synopsis.
  bool required = false, repeatable = false;
  // Accepted by the parser but not listed in the synopsis or the option list, which print the name
  // alone.
  std::string_view alias = {};  // another spelling
};

// Ends parsing with a pointer to the most fitting help: with command "flatten" the message ends in
// "(see psdcomp flatten --help)", without one in "(see psdcomp --help)".
[[noreturn]] void Usage(const std::string& message, const std::string& command = {}) {
  throw Error(kExitBadUsage,
              message + " (see psdcomp " + (command.empty() ? "" : command + " ") + "--help)");
}

// A whole number from `least` to `most`, the value of `option`.
int ParseNumber(const std::string& option, const std::string& text, int least, int most) {
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The end check refuses trailing text such as "12x", which from_chars alone would accept as 12.
  // A number too large for int comes back as an error and gets the same message as one outside the
  // range.
  if (error != std::errc() || end != text.data() + text.size() || number < least || number > most) {
    throw Error(kExitBadUsage, option + " takes a number from " + std::to_string(least) + " to " +
                                   std::to_string(most) + ", not '" + Printable(text) + "'");
  }
  return number;
}

// Returns the selection to store, provided none has been made yet. The same flag given twice is
// refused before its function runs, so a selection other than kAll means that the opposite flag
// came first.
GroupSelection Only(const Arguments& a, GroupSelection selection) {
  if (a.selection != GroupSelection::kAll) Usage("--layers-only and --groups-only exclude each other", a.command);
  return selection;
}

// The same spelling may appear several times with different help or effect, as -o does, but a
// command may be named by only one entry per spelling: FindOption stops at the first match. The
// order of entries is their order in the help.
const Option kOptions[] = {
    {"-o", "flatten", "OUT.png", "the PNG to write", [](Arguments& a, const std::string& v) { a.output = v; },
     /*required=*/true, false, "--output"},
    {"-o", "groups", "DIR", "the folder to write the PNGs into",
     [](Arguments& a, const std::string& v) { a.output = v; }, /*required=*/true, false, "--output"},
    {"-o", "demo", "DIR", "the folder to write the PNGs into (default\npsdcomp-demo)",
     [](Arguments& a, const std::string& v) { a.output = v; }, false, false, "--output"},
    {"--json", "info", "", "print the tree as JSON (the manifest without files)",
     [](Arguments& a, const std::string&) { a.json = true; }},
    {"--stored", "flatten", "", "write the composite stored in DOC instead",
     [](Arguments& a, const std::string&) { a.stored = true; }},
    {"--strict", "flatten groups atlas", "",
     "fail (exit 1) when the library cannot reproduce\n"
     "what the document shows",
     [](Arguments& a, const std::string&) { a.strict = true; }},
    {"--flip-y", "flatten", "", "mirror the rows (the engine's bottom-up order)",
     [](Arguments& a, const std::string&) { a.flipY = true; }},
    {"--compare", "flatten", "",
     "also tell how far the result is from the composite\n"
     "stored in DOC and from ImageMagick's own flatten of\n"
     "DOC (its blend modes included): largest and mean\n"
     "per-channel difference of the premultiplied values,\n"
     "in 8-bit steps, and grade both against the stored\n"
     "composite (exact, close or off; see psdcomp grade)",
     [](Arguments& a, const std::string&) { a.compare = true; }},
    {"--diff", "flatten grade", "DIFF.png",
     "also write where and how much the result differs\n"
     "from the stored composite: the largest channel\n"
     "difference of each pixel in colours over a dimmed\n"
     "copy of the composite, with a legend of steps",
     [](Arguments& a, const std::string& v) { a.diff = v; }},
    {"--group", "groups", "GROUP",
     "write only this: records FIRST-LAST, N for record N\n"
     "alone (a folder's record: the folder), or a folder\n"
     "by its name or path (\"Characters/Hero\"); give it\n"
     "once per image",
     [](Arguments& a, const std::string& v) { a.groups.push_back(ParseGroupChoice(v)); }, false,
     /*repeatable=*/true},
    {"--layers-only", "groups", "", "write only the layers' PNGs (and the manifest)",
     [](Arguments& a, const std::string&) { a.selection = Only(a, GroupSelection::kLayersOnly); }},
    {"--groups-only", "groups", "", "write only the folders' PNGs and the canvas",
     [](Arguments& a, const std::string&) { a.selection = Only(a, GroupSelection::kGroupsOnly); }},
    {"-o", "atlas", "DIR", "the folder to write the pages into",
     [](Arguments& a, const std::string& v) { a.output = v; }, /*required=*/true, false, "--output"},
    {"--max-size", "atlas", "N", "pages of at most N x N pixels (default 2048)",
     [](Arguments& a, const std::string& v) { a.atlas.pack.maxSize = ParseNumber("--max-size", v, 1, 16384); }},
    {"--padding", "atlas", "P", "P empty pixels at least between two sprites\n(default 2)",
     [](Arguments& a, const std::string& v) { a.atlas.pack.padding = ParseNumber("--padding", v, 0, 1024); }},
    {"--extrude", "atlas", "E",
     "repeat each sprite's border pixels E times around\n"
     "it, so that bilinear sampling does not bleed\n"
     "(default 0)",
     [](Arguments& a, const std::string& v) { a.atlas.extrude = ParseNumber("--extrude", v, 0, 1024); }},
    {"--no-trim", "atlas", "", "keep each sprite's whole image, transparent\nborders too",
     [](Arguments& a, const std::string&) { a.atlas.trim = false; }},
    {"--clip", "atlas", "", "cut each sprite to the document's canvas",
     [](Arguments& a, const std::string&) { a.atlas.clip = true; }},
    {"--pot", "atlas", "", "page sides powers of two (at most the largest\nwithin --max-size)",
     [](Arguments& a, const std::string&) { a.atlas.pack.pot = true; }},
    {"--square", "atlas", "", "square pages",
     [](Arguments& a, const std::string&) { a.atlas.pack.square = true; }},
    {"--layers-only", "atlas", "", "only the layers' sprites",
     [](Arguments& a, const std::string&) { a.selection = Only(a, GroupSelection::kLayersOnly); }},
    {"--groups-only", "atlas", "", "only the folders' sprites",
     [](Arguments& a, const std::string&) { a.selection = Only(a, GroupSelection::kGroupsOnly); }},
    {"--group", "atlas", "GROUP",
     "only the sprites inside this folder (by its name,\n"
     "its path or its record number N; the folder's own\n"
     "too) or in records FIRST-LAST, in every document",
     [](Arguments& a, const std::string& v) { a.groups.push_back(ParseGroupChoice(v)); }, false,
     /*repeatable=*/true},
    {"--samples", "demo", "DIR", "the sample documents (default: the bundled ones)",
     [](Arguments& a, const std::string& v) { a.samples = v; }},
    {"--max-memory", "info flatten grade groups atlas demo", "SIZE",
     "refuse a document that would take more memory than\n"
     "SIZE bytes: a number, then K, M, G or T for powers\n"
     "of 1024 (default: half of the machine's memory)",
     [](Arguments& a, const std::string& v) {
       a.maxMemory = ParseByteCount(v);
       // Zero is refused along with text that is no size, so a limit that is set is at least one
       // byte.
       if (!a.maxMemory || *a.maxMemory == 0) {
         throw Error(kExitBadUsage, "--max-memory takes a size such as 512M or 4G, not '" + Printable(v) + "'");
       }
     }},
    {"--threads", "flatten grade groups atlas demo", "N",
     "at most N worker threads run the library's jobs\n"
     "(default: one per core); small documents take fewer",
     [](Arguments& a, const std::string& v) { a.threads = ParseNumber("--threads", v, 1, 1024); }},
    {"--png-level", "flatten groups atlas demo", "L",
     "PNG compression from 0 (stored, fastest) to 9\n"
     "(smallest files, slowest); default 1",
     [](Arguments& a, const std::string& v) { a.pngLevel = ParseNumber("--png-level", v, 0, 9); }},
};

constexpr std::string_view kExitStatus =
    "Exit status: 0 done, 1 unusable document or output path, 2 wrong command\n"
    "line, 3 the library ended a job with a failure.\n";

bool Takes(const Option& option, std::string_view command) {
  for (size_t at = 0; at < option.commands.size();) {
    // After the last word find returns npos, which min turns into the list's length. For "flatten
    // grade" the words are [0, 7) and [8, 13); then at becomes 14 and the loop ends.
    const size_t end = std::min(option.commands.find(' ', at), option.commands.size());
    // Compares whole words, so a command called "group" would not match "groups".
    if (option.commands.substr(at, end - at) == command) return true;
    at = end + 1;
  }
  return false;
}

// Matches the exact name and returns a pointer into the static table, or null. An empty name
// matches no command, which HelpText relies on to give the general help.
const Command* FindCommand(std::string_view name) {
  const auto command = std::ranges::find(kCommands, name, &Command::name);
  return command == std::end(kCommands) ? nullptr : command;
}

// Looks an option up for one command only, so an option of another command is as unknown as a
// misspelt one. The address returned also serves as the option's identity when the parser looks
// for repeats and missing options.
const Option* FindOption(std::string_view command, std::string_view name) {
  for (const Option& option : kOptions) {
    // Without the test for an empty alias, an empty name would match every option that has no
    // other spelling.
    if ((option.name == name || (!option.alias.empty() && option.alias == name)) && Takes(option, command))
      return &option;
  }
  return nullptr;
}

std::string Synopsis(const Command& command) {
  std::string line = "psdcomp " + std::string(command.name);
  if (!command.operands.empty()) line += " " + std::string(command.operands);
  for (const Option& option : kOptions) {
    if (!Takes(option, command.name)) continue;
    std::string text(option.name);
    if (!option.value.empty()) text += " " + std::string(option.value);
    if (option.repeatable) text += " ...";
    // Brackets mark what may be left out: for groups this gives " -o DIR" but " [--group GROUP
    // ...]".
    line += option.required ? " " + text : " [" + text + "]";
  }
  return line;
}

// Whether two paths reach one file, whether or not it exists yet.
bool SameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code errorA, errorB;
  // weakly_canonical resolves the part of a path that exists and tidies the rest, so "out.png" and
  // "./out.png" compare equal before either is written.
  const fs::path x = fs::weakly_canonical(a, errorA), y = fs::weakly_canonical(b, errorB);
  // If either path cannot be resolved, only identical spellings count as the same file.
  return errorA || errorB ? a == b : x == y;
}

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// The tool's version and the library it would load (nothing is loaded).
std::string VersionText() {
  const std::string library = zinto::host::Runtime::defaultLibraryPath();
  std::error_code error;
  // The error_code overload keeps a failed lookup from throwing; it is then reported as not found.
  return "psdcomp " PSDCOMP_VERSION "\nlibrary: " + Printable(library) +
         (std::filesystem::is_regular_file(library, error) ? "" : " (not found)") + "\n";
}

// `left` padded to `column`, then `text` with its later lines indented to
// that column.
std::string Hanging(std::string left, std::string_view text, size_t column) {
  // At least two spaces follow the left part even when it reaches past the column; in that case
  // the first line of text starts further right than the others.
  left.resize(std::max(left.size() + 2, column), ' ');
  for (const char c : text) left += c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, c);
  return left + "\n";
}

}  // namespace

// A name that is not a command gets the general help instead of an error, so ParseArguments checks
// the name before calling this.
std::string HelpText(const std::string& name) {
  std::string text;
  if (const Command* command = FindCommand(name)) {
    text = "usage: " + Synopsis(*command) + "\n\n" + std::string(command->help) + "\n\n";
    for (const Option& option : kOptions) {
      if (!Takes(option, command->name)) continue;
      std::string left = "  " + std::string(option.name);
      if (!option.value.empty()) left += " " + std::string(option.value);
      // Column 22 plus the 56 columns allowed for an option's help keeps lines within 78.
      text += Hanging(left, option.help, 22);
    }
    return text + "\n" + std::string(kExitStatus);
  }
  text = "usage: ";
  // "usage: " is 7 characters long, so a longer text means that a synopsis is already there; later
  // ones are indented by 7 spaces to line up under the first.
  for (const Command& command : kCommands) text += (text.size() > 7 ? "       " : "") + Synopsis(command) + "\n";
  text += "       psdcomp COMMAND --help\n";
  text += "       psdcomp --version\n\n";
  // Column 9 fits the longest command name, "flatten", with its 7 letters and two spaces.
  for (const Command& command : kCommands) text += Hanging(std::string(command.name), command.help, 9);
  return text + "\n" + std::string(kExitStatus);
}

Arguments ParseArguments(const std::vector<std::string>& args) {
  Arguments a;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one. A
  // --threads on the line overwrites this later.
  a.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (args.empty()) Usage("no command given");
  if (IsHelp(args[0]) || args[0] == "help") {
    const std::string about = args.size() > 1 ? args[1] : "";
    if (!about.empty() && !FindCommand(about)) Usage("unknown command '" + Printable(about) + "'");
    a.help = HelpText(about);
    return a;
  }
  if (args[0] == "--version") {
    if (args.size() > 1) Usage("--version takes nothing after it");
    a.help = VersionText();
    return a;
  }
  a.command = args[0];
  const Command* command = FindCommand(a.command);
  if (!command) Usage("unknown command '" + Printable(a.command) + "'");
  // Help wins over any mistake on the rest of the line.
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (IsHelp(args[i])) {
      a.help = HelpText(a.command);
      return a;
    }
  }

  // Holds table entries, not spellings, so "-o" followed by "--output" is recognised as the same
  // option given twice.
  std::vector<const Option*> given;
  bool operandsOnly = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    // A lone "-" counts as an operand. Operands and options may be mixed in any order until "--".
    if (operandsOnly || !name.starts_with("-") || name == "-") {
      a.documents.push_back(name);
      continue;
    }
    if (name == "--") {
      operandsOnly = true;
      continue;
    }
    std::optional<std::string> value;
    // Only long spellings are split, at the first '=': "--diff=a=b.png" yields the value
    // "a=b.png", while "-o=x" is looked up whole and refused. An empty text after '=' still counts
    // as a value, so "--json=" is an error.
    if (const size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const Option* option = FindOption(a.command, name);
    if (!option) Usage("'" + Printable(name) + "' is not an option of " + a.command, a.command);
    if (!option->repeatable && std::ranges::find(given, option) != given.end()) {
      Usage(std::string(option->name) + " is given twice", a.command);
    }
    given.push_back(option);
    if (!option->value.empty() && !value) {
      // Steps onto the value so that the loop does not read it again as an option or operand. It
      // is taken as it stands, even with a leading dash.
      if (++i == args.size()) Usage(name + " needs a value", a.command);
      value = args[i];
    } else if (option->value.empty() && value) {
      Usage(name + " takes no value", a.command);
    }
    // The function may itself throw, for example for a number out of range, so the first bad
    // option from the left is the one reported.
    option->set(a, value.value_or(""));
  }

  // Runs before the search for required options: a bare "psdcomp flatten" is told about its
  // missing document, not about -o.
  if (command->documents == kOneOrMore ? a.documents.empty() : a.documents.size() != command->documents) {
    Usage(command->documents == 0            ? a.command + " takes no document"
          : command->documents == kOneOrMore ? a.command + " takes one or more documents"
          : command->documents == 1 ? a.command + " takes one document, not " + std::to_string(a.documents.size())
                                    : a.command + " takes " + std::string(command->operands),
          a.command);
  }
  // Both files are outputs of one run, so sharing a path would let one overwrite the other. In
  // practice this concerns flatten, the one command that takes both options.
  if (a.diff && a.output && SameFile(*a.diff, *a.output)) Usage("--diff and -o name the same file", a.command);
  for (const Option& option : kOptions) {
    if (option.required && Takes(option, a.command) && std::ranges::find(given, &option) == given.end()) {
      Usage(a.command + " needs " + std::string(option.name) + " " + std::string(option.value), a.command);
    }
  }
  return a;
}

std::optional<uint64_t> ParseByteCount(const std::string& text) {
  uint64_t count = 0;
  const char* const end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, count);
  // from_chars takes no sign for an unsigned type, so "-1" fails here, as do an empty text and a
  // number beyond 64 bits.
  if (error != std::errc() || at == text.data()) return std::nullopt;
  int shift = 0;
  if (at != end) {
    const std::string_view units = "KMGT";
    // Clearing bit 0x20 turns a lower-case letter into its capital, so "4g" and "4G" read alike.
    const size_t unit = units.find(static_cast<char>(*at & ~0x20));
    if (unit != std::string_view::npos) {
      // The position in "KMGT" gives the power: in "2GB", G is at 2, so the shift is 30 and the
      // result 2 * 2^30 = 2147483648.
      shift = 10 * static_cast<int>(unit + 1);
      ++at;
    }
  }
  if (at != end && (*at == 'B' || *at == 'b')) ++at;
  // Refuses leftover text and any count whose high bits the shift would push out. With T the shift
  // is 40, so 16777215T still fits and 16777216T does not.
  if (at != end || (shift > 0 && count > (UINT64_MAX >> shift))) return std::nullopt;
  return count << shift;
}

}  // namespace psdcomp
