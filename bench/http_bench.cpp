// Memory and speed of the HTTP layer, measured in one process on loopback.
//
//   http_bench [idle_connections=1000] [requests=20000] [client_threads=8]
//
// 1. The resident size of the process with `idle_connections` keep-alive
//    connections that each made one request and now wait (the server holds
//    them in its event loop, not on threads).
// 2. Small GET replies over keep-alive connections from `client_threads`
//    threads, `requests` in all: requests per second.
// 3. A 64 MiB file sent with SendFile, several times: MiB per second.
//
// Like the server program, it keeps glibc to two malloc arenas. It prints
// figures and never fails on them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "util/strings.h"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status, such as "VmRSS" (in kB) or "Threads".
long ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t r = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
  }
  return true;
}

// Reads one reply with a Content-Length; returns its body size or -1.
long ReadReply(int fd, std::string& buf) {
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return -1;
      long n = std::strtol(buf.c_str() + cl + 16, nullptr, 10);
      size_t total = end + 4 + static_cast<size_t>(n);
      while (buf.size() < total) {
        char tmp[65536];
        ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
        if (r <= 0) return -1;
        buf.append(tmp, static_cast<size_t>(r));
      }
      buf.erase(0, total);
      return n;
    }
    char tmp[4096];
    ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
    if (r <= 0) return -1;
    buf.append(tmp, static_cast<size_t>(r));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int idle = argc > 1 ? std::atoi(argv[1]) : 1000;
  int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
  int threads = argc > 3 ? std::atoi(argv[3]) : 8;
  mallopt(M_ARENA_MAX, 2);

  constexpr int64_t kFileSize = 64 << 20;
  char path[] = "/tmp/fh_http_bench_XXXXXX";
  int fileFd = ::mkstemp(path);
  ::unlink(path);
  if (fileFd < 0 || ::ftruncate(fileFd, kFileSize) != 0) {
    std::perror("temporary file");
    return 1;
  }

  fh::http::Server::Options opts;
  opts.address = "127.0.0.1:0";
  opts.handler = [&](fh::http::ResponseWriter& w, fh::http::Request& r) {
    if (r.Path() == "/file") {
      w.Header().Set("Content-Length", std::to_string(kFileSize));
      (void)w.SendFile(fileFd, 0, kFileSize);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"ocs":{"meta":{"status":"ok","statuscode":200},"data":[]}})");
  };
  fh::http::Server server(opts);
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().message().c_str());
    return 1;
  }
  std::string addr = server.Addr();
  int port = static_cast<int>(*fh::ParseInt64(addr.substr(addr.rfind(':') + 1)));
  std::thread loop([&] { (void)server.Serve(); });
  const std::string get = "GET /ocs/v2.php/cloud/capabilities HTTP/1.1\r\nHost: bench\r\n\r\n";

  // Warm up one worker, so that the figures below are about connections.
  {
    int fd = Connect(port);
    std::string buf;
    if (fd < 0 || !SendAll(fd, get) || ReadReply(fd, buf) < 0) {
      std::fprintf(stderr, "warm-up request failed\n");
      return 1;
    }
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rssStart = ProcStatus("VmRSS");
  std::printf("rss at start: %ld KiB, threads %ld\n", rssStart, ProcStatus("Threads"));

  std::vector<int> idleFds;
  for (int i = 0; i < idle; ++i) {
    int fd = Connect(port);
    std::string buf;
    if (fd < 0 || !SendAll(fd, get) || ReadReply(fd, buf) < 0) {
      std::fprintf(stderr, "idle connection %d failed\n", i);
      break;
    }
    idleFds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rssIdle = ProcStatus("VmRSS");
  std::printf(
      "idle keep-alive connections: %zu, rss %ld KiB (+%ld KiB, %.0f bytes each), threads %ld\n",
      idleFds.size(), rssIdle, rssIdle - rssStart,
      idleFds.empty() ? 0.0 : (rssIdle - rssStart) * 1024.0 / static_cast<double>(idleFds.size()),
      ProcStatus("Threads"));

  std::atomic<long> done{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      int fd = Connect(port);
      std::string buf;
      for (int i = 0; i < requests / threads; ++i) {
        if (fd < 0 || !SendAll(fd, get) || ReadReply(fd, buf) < 0) {
          ++failed;
          break;
        }
        ++done;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& c : clients) c.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "small GET over keep-alive: %ld requests from %d threads in %.2f s: %.0f req/s (%ld "
      "failed)\n",
      done.load(), threads, secs, static_cast<double>(done) / secs, failed.load());
  std::printf("rss after small requests: %ld KiB, threads %ld\n", ProcStatus("VmRSS"),
              ProcStatus("Threads"));

  constexpr int kFileRounds = 8;
  start = Clock::now();
  int fd = Connect(port);
  std::string buf;
  long got = 0;
  for (int i = 0; i < kFileRounds && fd >= 0; ++i) {
    if (!SendAll(fd, "GET /file HTTP/1.1\r\nHost: bench\r\n\r\n")) break;
    long n = ReadReply(fd, buf);
    if (n < 0) break;
    got += n;
  }
  if (fd >= 0) ::close(fd);
  secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("file download with sendfile: %ld MiB in %.2f s: %.0f MiB/s\n", got >> 20, secs,
              static_cast<double>(got >> 20) / secs);

  for (int i : idleFds) ::close(i);
  (void)server.Shutdown(Clock::now() + std::chrono::seconds(5));
  loop.join();
  ::close(fileFd);
  return 0;
}
