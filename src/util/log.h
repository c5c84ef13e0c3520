// The program's log lines, one per record, on standard error:
//
//   2026/12/31 06:19:06 INFO listening addr=127.0.0.1:8085 data=/srv/data
//
// local date and time, the level word, the message, then " key=value" for each
// attribute. A value is written bare unless it is empty or holds a blank, "=",
// a double quote or a control character; then it is written as Quote() gives.
// Records below INFO are not written at all.
#pragma once

#include <concepts>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/error.h"

namespace fh {

enum class LogLevel { kInfo, kWarn, kError };

struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogAttr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}

  std::string key;
  std::string value;
};

using LogAttrs = std::initializer_list<LogAttr>;

// The whole line for a record at time `t`, with its final line feed.
std::string FormatLogLine(std::time_t t, LogLevel level, std::string_view msg, LogAttrs attrs);

void Log(LogLevel level, std::string_view msg, LogAttrs attrs = {});
inline void LogInfo(std::string_view msg, LogAttrs attrs = {}) { Log(LogLevel::kInfo, msg, attrs); }
inline void LogWarn(std::string_view msg, LogAttrs attrs = {}) { Log(LogLevel::kWarn, msg, attrs); }
inline void LogError(std::string_view msg, LogAttrs attrs = {}) { Log(LogLevel::kError, msg, attrs); }
// Debug records are below INFO and are dropped; the call documents the event.
inline void LogDebug(std::string_view, LogAttrs = {}) {}

// Replaces where finished lines go (standard error by default); an empty
// function restores the default. For tests.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace fh
