// The program's configuration: config.yaml and the environment over it. The input is the file's
// text, a zero byte, and then environment entries one a line ("NAME=value"); when the first
// byte is odd, a replication password set in the environment is appended as the last entry.
//
// Properties: loading never throws and reads the same input the same way twice; no text of a
// refusal quotes the password unless the input quotes it elsewhere; reading allocates within a bound of the input's length.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/environment.hpp"
#include "fuzz/common.hpp"
#include "korvane/config.hpp"

namespace {

constexpr std::string_view kPassword = "pw-0f9e8d7c6b5a";

const std::filesystem::path& directory() {
  static const std::filesystem::path path = [] {
    std::string pattern = "/dev/shm/korvane-fuzz-config-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    return std::filesystem::path(pattern);
  }();
  return path;
}

std::vector<core::environment::Variable> variables(std::string_view text, bool with_password) {
  std::vector<core::environment::Variable> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos)
      out.push_back({std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  if (with_password)
    out.push_back({"KORVANE_ZEB.REPLICA-PWD", std::string(kPassword)});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Heap::install();
  std::atexit([] { std::filesystem::remove_all(directory()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view input = fuzz::text(data + 1, size - 1);
  const std::size_t file_end = std::min(input.find('\0'), input.size());
  {
    std::ofstream file(directory() / korvane::config::kFileName, std::ios::trunc | std::ios::binary);
    file.write(input.data(), static_cast<std::streamsize>(file_end));
  }
  const auto environment =
      variables(input.substr(std::min(file_end + 1, input.size())), data[0] % 2 == 1);

  std::optional<std::expected<korvane::config::Config, korvane::config::Error>> config;
  {
    fuzz::HeapWatch heap;
    config.emplace(korvane::config::Config::load(directory(), environment));
    FUZZ_CHECK(heap.bounded(size, 1024, 64 << 20));
  }
  auto again = korvane::config::Config::load(directory(), environment);
  FUZZ_CHECK(again.has_value() == config->has_value());
  if (config->has_value()) {
    FUZZ_CHECK(**config == *again);
    return 0;
  }
  const std::string failure = core::chain_text(config->error());
  FUZZ_CHECK(failure == core::chain_text(again.error()));
  // Unless the input itself quotes it elsewhere, where a refusal may rightly name it.
  if (input.find(kPassword) == std::string_view::npos) {
    FUZZ_CHECK(failure.find(kPassword) == std::string::npos);
    FUZZ_CHECK(config->error().debug().find(kPassword) == std::string::npos);
  }
  return 0;
}
