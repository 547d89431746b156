#include "server/utils/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "server/utils/readiness.h"
#include "server/utils/timefmt.h"

#ifndef SENSORGATE_VERSION
// A definition has to be a string literal, as programVersion returns it as a pointer. It also goes
// unescaped between the quotes of a label, where a quote, backslash or newline would spoil the
// line.
#define SENSORGATE_VERSION "unknown"
#endif

namespace {

std::atomic<std::int64_t> startUnixNanos{0};

// What the process reports of itself, from /proc; zero where unknown.
struct processFigures {
  double CpuSeconds = 0;
  std::uint64_t ResidentBytes = 0;
  std::uint64_t OpenFiles = 0;
  std::uint64_t MaxOpenFiles = 0;
};

// Process figures from /proc/self/stat: user and system CPU time (fields 14 and 15, in clock
// ticks) and the resident set (field 24, in pages).
void readProcessStat(processFigures& m) {
  std::FILE* f = std::fopen("/proc/self/stat", "re");
  if (!f) return;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name (field 2) is in parentheses and may hold blanks; count from the last ')'.
  std::string_view text(buf, n);
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return;
  text.remove_prefix(close + 1);
  std::uint64_t fields[23] = {};  // fields 3 to 25
  for (std::uint64_t& field : fields) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto end = text.find(' ');
    std::string_view word = text.substr(0, end);
    std::from_chars(word.data(), word.data() + word.size(), field);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (ticks > 0)
    m.CpuSeconds = static_cast<double>(fields[11] + fields[12]) / static_cast<double>(ticks);
  if (page > 0) m.ResidentBytes = fields[21] * static_cast<std::uint64_t>(page);
}

// Counts the names that do not start with a dot, which leaves out "." and "..". With 0, 1, 2 and 3
// listed, one of them opened by opendir itself, the result is 3. It is 0 if the directory cannot
// be opened.
std::uint64_t countOpenFiles() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // less the directory's own descriptor
}

processFigures readProcessFigures() {
  processFigures m;
  readProcessStat(m);
  m.OpenFiles = countOpenFiles();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    m.MaxOpenFiles = lim.rlim_cur;
  return m;
}

double seconds(std::int64_t nanos) {
  return static_cast<double>(nanos) / 1e9;
}

}  // namespace

void listenerState::set(bool listening) {
  // Sequentially consistent, with the loads of everyListenerListens: of listeners that start on
  // different threads at once, the last to store sees all the others.
  listening_.store(listening);
  if (listening && processMetrics().everyListenerListens()) announceReady();
}

void metricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void metricsText::sample(std::string_view name, std::string_view labels, double value) {
  text_.append(name);
  if (!labels.empty()) text_.append("{").append(labels).append("}");
  text_.append(" ");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  text_.append(buf, ec == std::errc() ? end : buf);
  text_.append("\n");
}

void metricsText::sample(std::string_view name, std::string_view labels, std::uint64_t value) {
  text_.append(name);
  if (!labels.empty()) text_.append("{").append(labels).append("}");
  text_.append(" ").append(std::to_string(value)).append("\n");
}

void metricsRegistry::family(std::string_view name, std::string_view type, std::string_view help,
                             sampleWriter write) {
  families_.push_back(entry{name, type, help, std::move(write)});
}

void metricsRegistry::counter(std::string_view name, std::string_view help,
                              const metricCounter& counter) {
  family(name, "counter", help, [name, &counter](metricsText& out, std::int64_t) {
    out.sample(name, "", counter.value());
  });
}

void metricsRegistry::gauge(std::string_view name, std::string_view help,
                            const metricGauge& gauge) {
  family(name, "gauge", help, [name, &gauge](metricsText& out, std::int64_t) {
    out.sample(name, "", static_cast<std::uint64_t>(std::max<std::int64_t>(gauge.value(), 0)));
  });
}

void metricsRegistry::listener(const listenerState& state) {
  listeners_.push_back(&state);
}

void metricsRegistry::healthCheck(healthCondition trouble) {
  conditions_.push_back(std::move(trouble));
}

void metricsRegistry::healthNote(healthCondition note) {
  notes_.push_back(std::move(note));
}

std::string metricsRegistry::labelText(std::string_view label, std::string_view value) {
  std::string text(label);
  text.append("=\"").append(value).append("\"");
  return text;
}

void metricsRegistry::writeBucket(metricsText& out, std::string_view name,
                                  std::optional<double> bound, std::uint64_t cumulative) {
  std::string le = "le=\"";
  if (bound) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *bound, std::chars_format::fixed);
    le.append(buf, ec == std::errc() ? end : buf);
  } else {
    le.append("+Inf");
  }
  le.append("\"");
  out.sample(std::string(name) + "_bucket", le, cumulative);
}

void metricsRegistry::writeHistogramEnd(metricsText& out, std::string_view name,
                                        std::uint64_t sumNanos, std::uint64_t count) {
  out.sample(std::string(name) + "_sum", "", seconds(static_cast<std::int64_t>(sumNanos)));
  out.sample(std::string(name) + "_count", "", count);
}

healthVerdict metricsRegistry::health() const {
  healthVerdict v;
  for (const listenerState* l : listeners_)
    if (!l->listening())
      v.Text.append("the ").append(l->name()).append(" listener is not accepting connections\n");
  for (const healthCondition& condition : conditions_)
    if (std::optional<std::string> trouble = condition()) v.Text.append(*trouble).append("\n");
  v.Healthy = v.Text.empty();
  if (v.Healthy) v.Text = "ok\n";
  for (const healthCondition& note : notes_)
    if (std::optional<std::string> line = note()) v.Text.append(*line).append("\n");
  return v;
}

bool metricsRegistry::everyListenerListens() const {
  return std::all_of(listeners_.begin(), listeners_.end(),
                     [](const listenerState* l) { return l->listening(); });
}

std::string metricsRegistry::render(std::int64_t nowUnixNanos) const {
  metricsText out;
  out.family("sensorgate_build_info", "gauge", "The program's version, as a label.");
  out.sample("sensorgate_build_info", labelText("version", SENSORGATE_VERSION), std::uint64_t{1});

  out.family("sensorgate_healthy", "gauge",
             "1 while both listeners accept connections and the last save of config.json worked.");
  out.sample("sensorgate_healthy", "", std::uint64_t{health().Healthy ? 1u : 0u});
  out.family("sensorgate_listening", "gauge", "1 while the listener accepts connections.");
  for (const listenerState* l : listeners_)
    out.sample("sensorgate_listening", labelText("listener", l->name()),
               std::uint64_t{l->listening() ? 1u : 0u});

  for (const entry& f : families_) {
    out.family(f.Name, f.Type, f.Help);
    f.Write(out, nowUnixNanos);
  }

  const processFigures m = readProcessFigures();
  out.family("process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch, in seconds.");
  out.sample("process_start_time_seconds", "", seconds(startUnixNanos.load()));
  out.family("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
  out.sample("process_cpu_seconds_total", "", m.CpuSeconds);
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", "", m.ResidentBytes);
  out.family("process_open_fds", "gauge", "Open file descriptors.");
  out.sample("process_open_fds", "", m.OpenFiles);
  out.family("process_max_fds", "gauge", "The limit of open file descriptors.");
  out.sample("process_max_fds", "", m.MaxOpenFiles);
  return out.take();
}

metricsRegistry& processMetrics() {
  static metricsRegistry registry;
  return registry;
}

void markProcessStart() {
  startUnixNanos.store(nowUnixNanos());
}

const char* programVersion() {
  return SENSORGATE_VERSION;
}
