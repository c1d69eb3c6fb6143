/*
 * Reads the process's stat, fd and limits entries and the system's /proc/stat, and converts ticks
 * and pages to seconds and bytes. Families are appended only after every read has succeeded, so a
 * failure returns an error and leaves `out` as it was. The object holds nothing but the
 * directory's path, and each call reads the files afresh.
 */
#include "services/metrics/process_collector.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/strings.h"

namespace tolldesk::metrics {

namespace {

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// commonly report a size of 0.
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::Error::New("open " + path + ": cannot read"));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The soft limit of a row of the limits file; "unlimited" is the largest 64-bit value.
base::Result<double> SoftLimit(const std::string& limits, std::string_view row) {
  // From a row "Max open files  1024  4096  files" the text after the name is cut out up to the
  // line's end, and its first word, 1024, is the soft limit.
  size_t pos = limits.find(row);
  if (pos == std::string::npos)
    return base::Fail(base::Error::New("limits: no row " + std::string(row)));
  std::istringstream line(
      limits.substr(pos + row.size(), limits.find('\n', pos) - pos - row.size()));
  std::string soft;
  line >> soft;
  if (soft == "unlimited") return static_cast<double>(std::numeric_limits<uint64_t>::max());
  // stoull throws when the word has no leading number or does not fit 64 bits; both become an
  // error here.
  try {
    return static_cast<double>(std::stoull(soft));
  } catch (...) {
    return base::Fail(base::Error::New("limits: bad value " + soft));
  }
}

MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
  return MetricFamily{std::move(name), std::move(help), type, {Sample{{}, value}}};
}

}  // namespace

base::Error ProcessCollector::Collect(std::vector<MetricFamily>& out) const {
  auto stat = ReadFile(dir_ + "/stat");
  if (!stat) return stat.error();
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return base::Error::New("stat: malformed");
  // Skips the parenthesis and the blank after it. For "7 (a b) S 1 ..." the first field read is
  // "S".
  std::istringstream fields(stat->substr(close + 2));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string s; fields >> s;) f.push_back(s);
  // Field 24, the highest one used below, is f[21], so at least 22 entries are needed.
  if (f.size() < 22) return base::Error::New("stat: too few fields");
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Takes the field's number as the proc manual counts it, from 1; the first two are not in `f`,
  // hence the 3.
  auto num = [&](int field) {
    return std::strtod(f[static_cast<size_t>(field - 3)].c_str(), nullptr);
  };
  // User plus system time: 250 and 50 ticks at 100 per second make 3 seconds.
  double cpu = (num(14) + num(15)) / ticks;
  double start_ticks = num(22);
  double vsize = num(23);
  double rss = num(24) * page;

  auto system_stat = ReadFile("/proc/stat");
  if (!system_stat) return system_stat.error();
  // The newline in front ties the match to the start of a line; the 7 added below is the length of
  // this text.
  size_t bt = system_stat->find("\nbtime ");
  if (bt == std::string::npos) return base::Error::New("/proc/stat: no btime");
  double boot = std::strtod(system_stat->c_str() + bt + 7, nullptr);

  std::error_code ec;
  double fds = 0;
  for (std::filesystem::directory_iterator it(dir_ + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  // A failing step also ends the loop above, so the count may be used only once `ec` is known to
  // be clear.
  if (ec) return base::Error::New("open " + dir_ + "/fd: " + ec.message());

  auto limits = ReadFile(dir_ + "/limits");
  if (!limits) return limits.error();
  auto max_fds = SoftLimit(*limits, "Max open files");
  if (!max_fds) return max_fds.error();
  auto max_vm = SoftLimit(*limits, "Max address space");
  if (!max_vm) return max_vm.error();

  out.push_back(Single("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", MetricType::kCounter,
                       cpu));
  out.push_back(
      Single("process_open_fds", "Number of open file descriptors.", MetricType::kGauge, fds));
  out.push_back(Single("process_max_fds", "Maximum number of open file descriptors.",
                       MetricType::kGauge, *max_fds));
  out.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                       MetricType::kGauge, vsize));
  out.push_back(Single("process_virtual_memory_max_bytes",
                       "Maximum amount of virtual memory available in bytes.", MetricType::kGauge,
                       *max_vm));
  out.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.",
                       MetricType::kGauge, rss));
  // The start is counted in ticks since boot: 12345 ticks at 100 per second after a boot at
  // 1700000000 give 1700000123.45.
  out.push_back(Single("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", MetricType::kGauge,
                       boot + start_ticks / ticks));
  return {};
}

}  // namespace tolldesk::metrics
