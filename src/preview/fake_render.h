// Test support: renderers that write a fixed tiny JPEG instead of running
// any program, count their calls, and can be held inside a call or made to
// fail. Header-only, for the preview and server tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "preview/preview.h"

namespace fh::preview::testing {

// An 8x8 red JPEG.
inline constexpr std::string_view kTinyJpeg{
    "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x02\x00\x00\x01"
    "\x00\x01\x00\x00\xff\xfe\x00\x10\x4c\x61\x76\x63\x35\x39\x2e\x33"
    "\x37\x2e\x31\x30\x30\x00\xff\xdb\x00\x43\x00\x08\x3e\x3e\x49\x3e"
    "\x49\x55\x55\x55\x55\x55\x55\x64\x5d\x64\x68\x68\x68\x64\x64\x64"
    "\x64\x68\x68\x68\x70\x70\x70\x83\x83\x83\x70\x70\x70\x68\x68\x70"
    "\x70\x7c\x7c\x83\x83\x8f\x93\x8f\x87\x87\x83\x87\x93\x93\x9b\x9b"
    "\x9b\xba\xba\xb2\xb2\xd9\xd9\xe0\xff\xff\xff\xff\xc4\x00\x4c\x00"
    "\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x06\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x06\x07\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x11\x01\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xc0\x00\x11\x08\x00\x08"
    "\x00\x08\x03\x01\x22\x00\x02\x11\x00\x03\x11\x00\xff\xda\x00\x0c"
    "\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\x8b\x00\x51\x7f\x7f\xff"
    "\xd9",
    225};

// One call of a fake renderer.
struct RenderCall {
  std::string kind;  // "image", "heif", "pdf", "video" or "derived"
  std::string src;   // the source file, or the donor of "derived"
  std::string out;
  Box box;
  Deadline limit{};  // the rendering's time limit
};

// The shared state of a set of fake renderers.
class FakeRender : public std::enable_shared_from_this<FakeRender> {
 public:
  static std::shared_ptr<FakeRender> Make() { return std::make_shared<FakeRender>(); }

  // Renderers bound to this state.
  Renderers renderers() {
    std::shared_ptr<FakeRender> self = shared_from_this();
    Renderers r;
    r.image = [self](const RenderEnv&, Deadline limit, const std::string& src,
                     const std::string& out, std::string_view,
                     Box box) { return self->call("image", src, out, box, limit); };
    auto plain = [self](std::string kind) {
      return [self, kind](const RenderEnv&, Deadline limit, const std::string& src,
                          const std::string& out,
                          Box box) { return self->call(kind, src, out, box, limit); };
    };
    r.heif = plain("heif");
    r.pdf = plain("pdf");
    r.video = [self](const RenderEnv&, Deadline limit, const std::string& src,
                     const std::string& out, std::string_view,
                     Box box) { return self->call("video", src, out, box, limit); };
    r.derived = plain("derived");
    r.jpegInfo = [](const std::string&) { return JpegFacts{.width = 8, .height = 8}; };
    return r;
  }

  // While held, every call waits inside until Release.
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Every call takes `d` from now on, as a real rendering takes its time.
  void Delay(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    delay_ = d;
  }
  // Calls fail with this message (and write nothing) from now on; nothing
  // makes them succeed again.
  void FailWith(std::string message) {
    std::lock_guard l(mu_);
    fail_ = std::move(message);
  }
  // Calls from the source `src` fail with this message from now on.
  void FailFrom(std::string src, std::string message) {
    std::lock_guard l(mu_);
    failFrom_ = std::move(src);
    failFromMessage_ = std::move(message);
  }
  // Waits until `n` calls have started; false after 10 s without.
  bool WaitStarted(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return started_ >= n; });
  }
  std::vector<RenderCall> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  size_t Started() {
    std::lock_guard l(mu_);
    return started_;
  }

 private:
  Status call(std::string kind, const std::string& src, const std::string& out, Box box,
              Deadline limit) {
    std::unique_lock l(mu_);
    ++started_;
    calls_.push_back(
        RenderCall{.kind = std::move(kind), .src = src, .out = out, .box = box, .limit = limit});
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    if (delay_.count() > 0) {
      const std::chrono::milliseconds d = delay_;
      l.unlock();
      std::this_thread::sleep_for(d);
      l.lock();
    }
    if (fail_) return Fail(*fail_);
    if (failFrom_ && *failFrom_ == src) return Fail(failFromMessage_);
    l.unlock();
    std::ofstream(out, std::ios::binary) << kTinyJpeg;
    return Ok();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::chrono::milliseconds delay_{0};
  std::optional<std::string> fail_;
  std::optional<std::string> failFrom_;
  std::string failFromMessage_;
  size_t started_ = 0;
  std::vector<RenderCall> calls_;
};

}  // namespace fh::preview::testing
