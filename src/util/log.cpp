/*
 * Turns a record into one text line and hands it to a replaceable sink or to standard error. Log
 * formats before it takes the mutex, so the lock covers only the delivery, and SetLogSink swaps
 * the sink under the same mutex.
 */
#include "util/log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "util/strings.h"

namespace fh {

namespace {

// Held while the sink runs and not recursive, so a sink must not call Log or SetLogSink itself.
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;  // guarded by g_sink_mu

bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  // As unsigned values, bytes from 0x80 up cannot turn negative and pass for control characters.
  for (unsigned char c : v) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

const char* LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Log returns nothing, so a failed write just drops the rest of the line.
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLogLine(std::time_t t, LogLevel level, std::string_view msg, LogAttrs attrs) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  // tm counts years from 1900 and months from 0: 126 and 11 give 2026/12.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += ' ';
  line += LevelWord(level);
  line += ' ';
  line += msg;
  for (const LogAttr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += NeedsQuotes(a.value) ? Quote(a.value) : a.value;
  }
  line += '\n';
  return line;
}

void Log(LogLevel level, std::string_view msg, LogAttrs attrs) {
  std::string line = FormatLogLine(std::time(nullptr), level, msg, attrs);
  std::lock_guard lock(g_sink_mu);
  if (g_sink) {
    g_sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);  // one write per line keeps lines whole
  }
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

}  // namespace fh
