// fernhold: a small self-hosted file server for the Nextcloud clients.
#include <cstdlib>
#include <iostream>

#include "main/cli.h"
#include "preview/thumb.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The preview renderer the server starts as its own child: it reads no
  // configuration and opens no database.
  if (!args.empty() && args[0] == "render-thumb") {
    return fh::preview::ThumbMain(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  fh::cli::IO io{std::cin, std::cout, std::cerr, [](const std::string& name) {
                   const char* v = std::getenv(name.c_str());
                   return std::string(v != nullptr ? v : "");
                 },
                 /*in_fd=*/0};
  return fh::cli::Run(args, io);
}
