// korvane_content_dump ADDRESS DIRECTORY: writes the page and the API document that a node
// listening on ADDRESS (host:port) serves to DIRECTORY/index.html and DIRECTORY/openapi.json,
// byte for byte, so that a plain file server can stand in for the node.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "korvane/rest/content.hpp"

namespace {

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    fmt::print(stderr, "cannot write {}\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} ADDRESS DIRECTORY\n", argv[0]);
    return 2;
  }
  auto content = korvane::rest::content::StaticContent::build(argv[1]);
  if (!content) {
    fmt::print(stderr, "error reading static content: {}\n", content.error().text());
    return 1;
  }
  std::string dir = argv[2];
  bool ok = write_file(dir + "/index.html", content->html()) &&
            write_file(dir + "/openapi.json", content->json());
  return ok ? 0 : 1;
}
