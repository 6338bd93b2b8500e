// The command line of quillmarsh-device: a subcommand, the receiver to talk
// to, and what to send. Parsing is a pure function from the argument list to
// either a complete Options value or one line of text saying what is wrong,
// so that main() only has to print and exit.

#ifndef QM_TOOLS_DEVICE_OPTIONS_H_
#define QM_TOOLS_DEVICE_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::device {

// Exit statuses: success, a failure while talking to a receiver (or finding
// one), and a command line that cannot be used.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

enum class Command { help, list, send, listen, load };

// Where the receiver is: an address and port, or a DNS-SD instance name
// (empty: the only instance found, or the first one when there are several).
struct Target {
  std::string host;
  uint16_t port = 0;  // 0: find the receiver by DNS-SD
  std::string service;
};

struct Cull {
  std::string name;
  int64_t rating = 0;
  std::string flag = "none";
  std::string color = "none";
};

struct Hello {
  std::string name = "quillmarsh-device";
  std::string camera;
  std::string session;
};

struct Options {
  Command command = Command::help;
  Target target;
  double browseSeconds = 3.0;  // how long `list` and discovery wait for answers

  // send / listen
  bool sendHello = true;
  Hello hello;
  std::vector<std::string> files;
  std::vector<std::string> culls;  // cull payloads (JSON texts), in order
  std::optional<std::string> stateText;  // --state, or the content of --state-file
  std::string stateFile;
  std::string liveDir;
  double fps = 10.0;
  uint64_t liveFrames = 0;  // 0: every image of liveDir once
  std::optional<double> waitSeconds;  // absent: listen waits until the receiver closes

  // load
  uint32_t connections = 1;
  uint64_t filesPerConnection = 1;
  uint64_t size = 0;
  bool liveLoad = false;  // send live frames of `size` bytes instead of files
  unsigned threads = 0;   // 0: one per connection, up to the number of cores
  double timeoutSeconds = 600;
};

using ParseResult = std::variant<Options, std::string>;

// Parses argv (argv[0] is the program and is not looked at). On error the
// string is a single line without the program name or a line end.
ParseResult parseOptions(const std::vector<std::string>& argv);

// "4096", "64K", "32M", "1G" (binary multiples; "KiB", "MiB", "GiB" too).
std::optional<uint64_t> parseSize(const std::string& text);

// A decimal number as written on a command line: an optional minus sign,
// digits with an optional fraction after a point (at least one digit in
// all), an optional exponent ("e" or "E", an optional sign, digits), and
// nothing else: no spaces, plus sign, comma, hexadecimal, "inf" or "nan".
// The point is "." whatever the locale. Empty when the text is not such a
// number or its value is out of a double's range.
std::optional<double> parseDecimal(const std::string& text);

// "NAME,RATING,FLAG,COLOR": rating, flag and colour may be left out or
// empty (0, "none", "none"); the name is everything before the first comma
// and must not be empty.
std::optional<Cull> parseCull(const std::string& text);

// The text printed by --help.
std::string usageText();

}  // namespace qm::device

#endif  // QM_TOOLS_DEVICE_OPTIONS_H_
