// Command-line parsing for quillmarsh-device; see options.h.

#include "tools/device/options.h"

#include <charconv>
#include <cmath>
#include <locale>
#include <set>
#include <sstream>

#include "tools/device/payloads.h"

namespace qm::device {
namespace {

// Turns the argument list into an Options value, or one line of error text, with the help of two
// tables. parseOptions() picks the command from the first table, which also says which options
// that command accepts, then walks the remaining arguments once. An option with a value goes to
// its handler in the second table, which checks the value and stores it; a switch goes to
// applySwitch(). Handlers see one option at a time, so rules that involve several are left to
// checkCombination() at the end. A new option therefore needs an entry in the command table and
// either a handler or a place in both switch functions.
struct CommandInfo {
  const char* name;
  Command command;
  std::set<std::string> options;  // besides the target options
};

// Built on first use and kept until the program ends, so the pointers findCommand() returns into
// it stay valid.
const std::vector<CommandInfo>& commands() {
  static const std::vector<CommandInfo> table = {
      {"list", Command::list, {}},
      {"send", Command::send,
       {"--name", "--camera", "--session", "--no-hello", "--cull", "--cull-json", "--state",
        "--state-file", "--live", "--fps", "--frames", "--wait"}},
      {"listen", Command::listen, {"--name", "--camera", "--session", "--wait"}},
      {"load", Command::load,
       {"--connections", "--files", "--size", "--live", "--threads", "--timeout"}},
  };
  return table;
}

// Accepted for every command by the first check in parseOptions(); a second check there narrows
// them to --browse-time for list.
const std::set<std::string> kTargetOptions = {"--host", "--port", "--service", "--browse-time"};

template <typename T>
std::optional<T> parseNumber(const std::string& text) {
  // std::from_chars skips no spaces and takes no plus sign, and it accepts a minus only for signed
  // types. A cull rating may thus be "-1", while a count may not.
  T value{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  // The p != end test refuses trailing text, so "12x" fails instead of being read as 12. A value
  // too large for T is reported through ec.
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return value;
}

// Zero passes here; handlers that need a positive time refuse it themselves.
std::optional<double> parseSeconds(const std::string& text) {
  auto v = parseDecimal(text);
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  return v;
}

}  // namespace

// The grammar is checked here and the conversion left to the classic
// locale's stream, which takes "." as the point under every global locale.
// (std::from_chars for floating point is missing from some C++ libraries,
// macOS's among them.)
std::optional<double> parseDecimal(const std::string& text) {
  size_t i = 0;
  // Advances the shared index over a run of digits and returns how many there were, so the caller
  // can tell an empty run from a present one.
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Counts digits on both sides of the point: "5." and ".5" have one each and pass, while "." and
  // "-" have none.
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // Anything left over, such as the comma in "1,5", makes the whole text invalid.
  if (i != text.size()) return std::nullopt;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  // The grammar says nothing about range: "1e400" is well formed but does not fit a double, and
  // the stream reports that as a failure.
  if (in.fail() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Splits the text into leading digits and a unit, then shifts: "64K" gives 64 << 10 = 65536. Units
// are case-sensitive, so "64k" is refused, and so is a unit without digits.
std::optional<uint64_t> parseSize(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  auto number = parseNumber<uint64_t>(text.substr(0, digits));
  if (!number) return std::nullopt;
  std::string unit = text.substr(digits);
  int shift;
  if (unit.empty() || unit == "B") {
    shift = 0;
  } else if (unit == "K" || unit == "KiB") {
    shift = 10;
  } else if (unit == "M" || unit == "MiB") {
    shift = 20;
  } else if (unit == "G" || unit == "GiB") {
    shift = 30;
  } else {
    return std::nullopt;
  }
  // Tested before shifting, since the shift would silently drop high bits. For G the largest
  // number is UINT64_MAX >> 30 = 17179869183.
  if (*number > (UINT64_MAX >> shift)) return std::nullopt;
  return *number << shift;
}

std::optional<Cull> parseCull(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Once three fields are stored, the rest of the text is the fourth, commas included:
    // "a.jpg,5,pick,red,blue" gives the colour "red,blue". The loop therefore ends with one to
    // four fields.
    if (comma == std::string::npos || fields.size() == 3) {
      fields.push_back(text.substr(start));
      break;
    }
    fields.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (fields[0].empty()) return std::nullopt;
  Cull cull;
  cull.name = fields[0];
  // An empty field keeps the default from Cull, so "a.jpg,,reject" has rating 0 and flag "reject".
  if (fields.size() > 1 && !fields[1].empty()) {
    auto rating = parseNumber<int64_t>(fields[1]);
    if (!rating) return std::nullopt;
    cull.rating = *rating;
  }
  // Flag and colour are taken as written; no list of allowed words is checked.
  if (fields.size() > 2 && !fields[2].empty()) cull.flag = fields[2];
  if (fields.size() > 3 && !fields[3].empty()) cull.color = fields[3];
  return cull;
}

std::string usageText() {
  return R"(usage: quillmarsh-device COMMAND [OPTIONS]

Plays the capture-device side of the quillmarsh protocol against a receiver.

Commands:
  list                      list the receivers found by DNS-SD, one per line
  send [OPTIONS] [FILE...]  greet, send the files, cull decisions, a state
                            document and live frames, then close
  listen [OPTIONS]          greet, then print the receiver's commands
  load [OPTIONS]            timed load: M connections x K files of a size

Receiver (every command but list; default: the one receiver found by DNS-SD):
  --host HOST --port PORT   connect to this address (HOST defaults to 127.0.0.1)
  --service NAME            the DNS-SD instance of this name
  --browse-time SECONDS     how long to wait for DNS-SD answers (3)

send and listen:
  --name NAME               device name in the hello (quillmarsh-device)
  --camera NAME             camera name in the hello
  --session NAME            session name in the hello
  --wait SECONDS            keep printing commands this long after the last
                            frame (send: 0; listen: until the receiver closes)
send only:
  --no-hello                send no hello first
  --cull NAME[,RATING[,FLAG[,COLOR]]]
                            a cull decision (repeatable; FLAG pick or reject)
  --cull-json TEXT          a cull frame with this exact payload (repeatable)
  --state TEXT              a state document
  --state-file PATH         a state document read from a file
  --live DIR                live frames: the .jpg/.jpeg files of DIR, in name order
  --fps RATE                live frame rate (10)
  --frames N                number of live frames, cycling through DIR
                            (default: each image once)
load:
  --connections M           connections opened at once (1)
  --files K                 files per connection (1)
  --size S                  bytes per file: 4096, 64K, 32M, 1G
  --live                    send live frames of that size instead of files
  --threads T               client threads (one per connection, up to the cores)
  --timeout SECONDS         give up after this long (600)

Commands from the receiver go to standard output, one JSON line each;
progress and errors go to standard error. Exit status: 0 done, 1 failed
(receiver not found, connection lost), 2 bad command line.
)";
}

namespace {

// What a scan has seen besides the options themselves, for the checks that
// look at the command line as a whole.
struct Seen {
  // Set by the --port handler, so the combination checks can tell that an address was given.
  bool port = false;
  // Needed because Options::size defaults to 0, and --size 0 is a valid request for live frames.
  bool size = false;
};

// Applies one option's value to `o`; false when the value is not of the
// expected form.
using Apply = bool (*)(Options& o, Seen& seen, const std::string& value);

// A handler that never refuses its value has an empty expected text, since no error line can be
// built from it.
struct OptionInfo {
  const char* name;
  Apply apply;
  const char* expected;  // what the value should look like, for the error line
};

// A whole count from 1 to `max`, or nothing.
template <typename Field>
bool setCount(Field& field, const std::string& value, uint64_t max) {
  // Parsed at 64 bits whatever the field's width, so the limit is tested on the full value. The
  // caller's max has to fit the field, or the cast below would cut the number.
  auto n = parseNumber<uint64_t>(value);
  if (!n || *n < 1 || *n > max) return false;
  field = static_cast<Field>(*n);
  return true;
}

// Options that take a value. A handler that refuses its value makes the
// error line "OPT: EXPECTED, got 'VALUE'".
const std::vector<OptionInfo>& valueOptions() {
  static const std::vector<OptionInfo> table = {
      {"--host", [](Options& o, Seen&, const std::string& v) {
         if (v.empty()) return false;
         o.target.host = v;
         return true;
       }, "expected a host"},
      {"--port", [](Options& o, Seen& seen, const std::string& v) {
         if (!setCount(o.target.port, v, 65535)) return false;
         seen.port = true;
         return true;
       }, "expected a count from 1 to 65535"},
      {"--service", [](Options& o, Seen&, const std::string& v) {
         o.target.service = v;
         return true;
       }, ""},
      {"--browse-time", [](Options& o, Seen&, const std::string& v) {
         auto s = parseSeconds(v);
         // Zero is refused here and for --timeout, but accepted for --wait, where it means no
         // waiting.
         if (!s || *s == 0) return false;
         o.browseSeconds = *s;
         return true;
       }, "expected a positive number of seconds"},
      {"--name", [](Options& o, Seen&, const std::string& v) {
         o.hello.name = v;
         return true;
       }, ""},
      {"--camera", [](Options& o, Seen&, const std::string& v) {
         o.hello.camera = v;
         return true;
       }, ""},
      {"--session", [](Options& o, Seen&, const std::string& v) {
         o.hello.session = v;
         return true;
       }, ""},
      {"--cull", [](Options& o, Seen&, const std::string& v) {
         auto c = parseCull(v);
         if (!c) return false;
         // Turned into JSON at once, so --cull and --cull-json share one list and keep their
         // command-line order.
         o.culls.push_back(cullPayload(*c));
         return true;
       }, "expected NAME[,RATING[,FLAG[,COLOR]]] with a whole RATING"},
      {"--cull-json", [](Options& o, Seen&, const std::string& v) {
         o.culls.push_back(v);
         return true;
       }, ""},
      {"--state", [](Options& o, Seen&, const std::string& v) {
         o.stateText = v;
         return true;
       }, ""},
      {"--state-file", [](Options& o, Seen&, const std::string& v) {
         o.stateFile = v;
         return true;
       }, ""},
      {"--live", [](Options& o, Seen&, const std::string& v) {
         // Reached only for send; for load, isSwitch() catches --live before the handlers are
         // consulted.
         o.liveDir = v;
         return true;
       }, ""},
      {"--fps", [](Options& o, Seen&, const std::string& v) {
         auto f = parseDecimal(v);
         if (!f || !std::isfinite(*f) || *f <= 0 || *f > 1000) return false;
         o.fps = *f;
         return true;
       }, "expected a rate above 0 and at most 1000"},
      {"--frames", [](Options& o, Seen&, const std::string& v) {
         return setCount(o.liveFrames, v, UINT64_MAX);
       }, "expected a positive count"},
      {"--wait", [](Options& o, Seen&, const std::string& v) {
         auto s = parseSeconds(v);
         if (!s) return false;
         o.waitSeconds = *s;
         return true;
       }, "expected a number of seconds"},
      {"--connections", [](Options& o, Seen&, const std::string& v) {
         return setCount(o.connections, v, 4096);
       }, "expected a count from 1 to 4096"},
      {"--files", [](Options& o, Seen&, const std::string& v) {
         return setCount(o.filesPerConnection, v, UINT64_MAX);
       }, "expected a positive count"},
      {"--size", [](Options& o, Seen& seen, const std::string& v) {
         auto s = parseSize(v);
         if (!s) return false;
         o.size = *s;
         seen.size = true;
         return true;
       }, "expected a size such as 4096, 64K, 32M or 1G"},
      {"--threads", [](Options& o, Seen&, const std::string& v) {
         return setCount(o.threads, v, 1024);
       }, "expected a count from 1 to 1024"},
      {"--timeout", [](Options& o, Seen&, const std::string& v) {
         auto s = parseSeconds(v);
         if (!s || *s == 0) return false;
         o.timeoutSeconds = *s;
         return true;
       }, "expected a positive number of seconds"},
  };
  return table;
}

// Returns a pointer into the static table, or null for a name without a handler.
const OptionInfo* findValueOption(const std::string& name) {
  for (const auto& info : valueOptions()) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

const CommandInfo* findCommand(const std::string& word) {
  for (const auto& c : commands()) {
    if (word == c.name) return &c;
  }
  return nullptr;
}

// Options without a value: --no-hello for send, and --live for load (where
// it is a switch; for send it names a folder).
bool isSwitch(Command command, const std::string& opt) {
  return opt == "--no-hello" || (opt == "--live" && command == Command::load);
}

void applySwitch(Options& o, const std::string& opt) {
  if (opt == "--no-hello") o.sendHello = false;
  if (opt == "--live") o.liveLoad = true;
}

// The checks that need the whole command line; an error text, or nothing.
std::optional<std::string> checkCombination(Options& o, const Seen& seen) {
  // Without this check a host alone would leave port 0, which means discovery, and the host would
  // be ignored.
  if (!o.target.host.empty() && !seen.port) return std::string("--host needs --port");
  if (seen.port && !o.target.service.empty())
    return std::string("give either --port or --service, not both");
  // One of the two places here that complete the options instead of checking them; --port alone
  // means the local machine.
  if (seen.port && o.target.host.empty()) o.target.host = "127.0.0.1";
  if (o.stateText && !o.stateFile.empty())
    return std::string("give either --state or --state-file, not both");
  // stateText is tested for presence, not content, so an empty --state still counts as something
  // to send.
  if (o.command == Command::send && !o.sendHello && o.files.empty() && o.culls.empty() &&
      !o.stateText && o.stateFile.empty() && o.liveDir.empty())
    return std::string("nothing to send");
  // setCount() refuses 0, so a nonzero liveFrames means that --frames was given.
  if (o.command == Command::send && o.liveDir.empty() && o.liveFrames)
    return std::string("--frames needs --live");
  if (o.command == Command::load) {
    if (!seen.size) return std::string("load needs --size");
    if (o.size == 0 && !o.liveLoad) return std::string("--size: a file needs at least 1 byte");
    // A file frame also carries its name and the name's length within the 32-bit frame length.
    // With 32 bytes set aside for the name, the limit is 4294967295 - 2 - 32 = 4294967261; a live
    // frame may use the full 4294967295.
    uint64_t limit = o.liveLoad ? UINT32_MAX : maxFileContent(32);
    if (o.size > limit) return "--size: at most " + std::to_string(limit) + " bytes fit in a frame";
  }
  // Only send gets this default. For listen the value stays absent, which means waiting until the
  // receiver closes.
  if (o.command == Command::send && !o.waitSeconds) o.waitSeconds = 0;
  return std::nullopt;
}

}  // namespace

// Stops at the first error, so one line is reported however many arguments are wrong.
ParseResult parseOptions(const std::vector<std::string>& argv) {
  Options o;
  if (argv.size() < 2) return std::string("no command given (see --help)");
  const std::string& word = argv[1];
  // The returned Options still holds its default command, which is help.
  if (word == "--help" || word == "-h" || word == "help") return o;
  const CommandInfo* info = findCommand(word);
  if (!info) return "unknown command '" + word + "' (see --help)";
  o.command = info->command;

  Seen seen;
  for (size_t i = 2; i < argv.size(); ++i) {
    // A copy, because an inline value is cut off it below.
    std::string opt = argv[i];
    // Help wins over whatever follows it, but an error in an earlier argument has already been
    // returned.
    if (opt == "--help" || opt == "-h") {
      o.command = Command::help;
      return o;
    }
    // rfind() with position 0 tests for the prefix only. For send, whatever does not start with
    // "--" is a file, including "-x" and a lone "--".
    if (opt.rfind("--", 0) != 0 || opt == "--") {
      if (o.command != Command::send) return "unexpected argument '" + opt + "'";
      o.files.push_back(opt);
      continue;
    }
    // Optional rather than a plain string, so that "--camera=" gives an empty value instead of
    // taking the next argument.
    std::optional<std::string> inlineValue;
    // Splits at the first "=" only, so a value may contain more of them: "--state=a=b" gives
    // "a=b".
    if (size_t eq = opt.find('='); eq != std::string::npos) {
      inlineValue = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
    }
    if (!kTargetOptions.count(opt) && !info->options.count(opt))
      return "unknown option " + opt + " for " + word + " (see --help)";
    if (o.command == Command::list && opt != "--browse-time")
      return "unknown option " + opt + " for list (see --help)";
    if (isSwitch(o.command, opt)) {
      if (inlineValue) return "option " + opt + " takes no value";
      applySwitch(o, opt);
      continue;
    }
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < argv.size()) {
      // The next argument is taken whatever it looks like: "--name --wait" sets the name to
      // "--wait". The increment keeps the loop from reading it again as an option.
      value = argv[++i];
    } else {
      return "option " + opt + " needs a value";
    }
    const OptionInfo* option = findValueOption(opt);
    if (!option) continue;  // every listed option has a handler
    if (!option->apply(o, seen, value))
      return opt + ": " + option->expected + ", got '" + value + "'";
  }
  // Runs after the loop because its rules do not depend on the order in which options were given.
  if (auto error = checkCombination(o, seen)) return *error;
  return o;
}

}  // namespace qm::device
