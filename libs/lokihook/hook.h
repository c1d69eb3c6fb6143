// The Loki sink of the logger: a hook that the logger calls for every line it writes, which
// turns the line into one text (message, " | " and the fields) and hands it to a Loki push
// client (push_client.h) that batches and sends it.
//
// The hook knows nothing of the logger's types: the logger hands each line over as a LokiLine.
//
// Thread-safety: Fire may be called from any number of threads at once; the hook keeps no state
// of its own besides the push client, whose queue takes lines from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "lokihook/push_client.h"

namespace lokihook {

// Level codes, the same as the logger's.
inline constexpr int kLevelPanic = 0;
inline constexpr int kLevelFatal = 1;
inline constexpr int kLevelError = 2;
inline constexpr int kLevelWarning = 3;
inline constexpr int kLevelInfo = 4;
inline constexpr int kLevelDebug = 5;
inline constexpr int kLevelTrace = 6;

// "unknown log level": Fire for a level the hook does not serve.
extern const base::Error ErrUnknownLogLevel;

// The hook's settings; empty ones get the defaults of setDefault.
struct Config {
  std::string url;               // push URL
  std::string labels;            // label set text, e.g. {hostname="h",app="x"}
  base::Duration batch_wait{0};  // see push_client.h for what zero means
  int batch_size = 0;            // lines
};

inline constexpr char kDefaultURL[] = "http://localhost:3100/api/prom/push";
inline constexpr char kDefaultLabels[] = "{source=\"localhost\"}";
inline constexpr int kDefaultBatchSize = 10000;

// Fills the empty settings: the URL and labels above, a batch size of 10000 (also for a
// negative size). A batch wait of exactly one second becomes five; any other wait, zero
// included, stays as it is.
void setDefault(Config& config);

// One line as the logger hands it over.
struct LokiLine {
  int level = kLevelInfo;  // a level code above
  std::string message;
  // Key and value, the value in its default text form.
  std::vector<std::pair<std::string, std::string>> fields;
};

class Hook {
 public:
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // The levels the logger calls the hook for: trace, debug, info, warning, error.
  std::vector<int> Levels() const;

  // Hands the line to the push client as "<message> | <fields>", where each field adds a
  // blank, the key, '=' and the value in double quotes. Never blocks. Fails only with
  // ErrUnknownLogLevel for a level outside Levels(), handing nothing over.
  base::Error Fire(const LokiLine& line) const;

  const PushClient& client() const { return *client_; }

 private:
  friend base::Result<std::unique_ptr<Hook>> NewHook(const Config* config);
  explicit Hook(std::unique_ptr<PushClient> client) : client_(std::move(client)) {}

  std::unique_ptr<PushClient> client_;  // owned; its task ends when the hook is destroyed
};

// Applies setDefault to a copy of the settings (nullptr: all empty) and starts the push client
// with them, sending every level and printing nothing locally. Fails with
// "init loki push client error: <cause>" when the client cannot be created (a bad URL, a scheme
// other than http and https).
base::Result<std::unique_ptr<Hook>> NewHook(const Config* config);

}  // namespace lokihook
