// Any bytes as settings.json in a home of its own: a load must not throw, and
// after a save the file must parse, hold the saved record under "sync", and
// keep every other member of an original object with its exact value and
// position; an original without an object in it must survive as
// settings.json.bad.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/platform/platform.h"
#include "common/settings_store/json_reader.h"
#include "fuzz_check.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings_json.h"

namespace {

namespace fs = std::filesystem;
using zem::fuzz::check;
using zem::fuzz::fail;
using zem::settings_store::SyncSettings;

fs::path g_base;
fs::path g_home;

void remove_base() {
  std::error_code ignored;
  fs::remove_all(g_base, ignored);
}

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  check(!out.fail(), "the input is written to settings.json");
}

// The home's entries but the settings lock file, which the first save
// makes and which then stays.
std::vector<std::string> home_entries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(g_home)) {
    if (entry.path().filename() == "settings.json.lock") continue;
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using zem::settings_store::internal::JsonDocument;

// The members other than "sync", in order, each with its value as a save
// writes it (numbers as written, strings by their characters), and the
// position of "sync".
struct Split {
  std::vector<std::pair<std::string, std::string>> others;
  std::optional<std::size_t> sync_position;
};

Split split(const JsonDocument& document) {
  Split result;
  std::size_t position = 0;
  for (const JsonDocument::Member& member : document.members(document.root())) {
    if (document.string_equals(member.name, "sync")) {
      result.sync_position = position;
    } else {
      std::string value;
      document.render(member.value, 1, value);
      result.others.emplace_back(document.string(member.name), std::move(value));
    }
    ++position;
  }
  return result;
}

// A leading UTF-8 byte order mark, which the store reads past and keeps.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool starts_with_bom(std::string_view text) { return text.substr(0, kBom.size()) == kBom; }

std::string_view without_bom(std::string_view text) {
  return starts_with_bom(text) ? text.substr(kBom.size()) : text;
}

bool is_object(const std::optional<JsonDocument>& document) {
  return document && document->kind(document->root()) == JsonDocument::Kind::kObject;
}

void run(std::string_view bytes) {
  const fs::path file = g_home / "settings.json";
  const fs::path bad = g_home / "settings.json.bad";
  std::error_code ignored;
  fs::remove(bad, ignored);
  write_bytes(file, bytes);

  const SyncSettings loaded = zem::settings_store::load_sync_settings();
  check(read_bytes(file) == std::string(bytes), "a load leaves the file as it is");
  check(home_entries() == std::vector<std::string>{"settings.json"}, "a load writes nothing");

  // A record that differs from whatever was stored.
  SyncSettings saved = loaded;
  saved.consecutive_failures =
      saved.consecutive_failures == UINT32_MAX ? 0 : saved.consecutive_failures + 1;
  saved.last_failure_reason = "fuzz \"reason\"\n\xE2\x80\xA8";
  check(!zem::settings_store::save_sync_settings(saved), "a save into a writable home succeeds");

  const std::optional<std::string> text = read_bytes(file);
  check(text.has_value(), "settings.json exists after a save");
  check(!text->empty() && text->back() == '}', "the saved text ends with the closing brace");
  const std::optional<JsonDocument> after = JsonDocument::parse(without_bom(*text));
  check(is_object(after), "the saved file holds a JSON object");
  const Split now = split(*after);
  check(now.sync_position.has_value(), "the saved file has a \"sync\" member");
  auto decoded = zem::settings_store::decode_sync_settings(
      after->to_json(after->find(after->root(), "sync").value()));
  check(decoded.has_value() && decoded.value() == saved, "\"sync\" holds the saved record");

  // The original as the store's own reader sees it (a repeated name once, at
  // its first position, with its later value).
  const std::optional<JsonDocument> original = JsonDocument::parse(without_bom(bytes));
  check(starts_with_bom(*text) == (starts_with_bom(bytes) && is_object(original)),
        "a save keeps the byte order mark of an object's file, and adds none");
  if (is_object(original)) {
    const Split before = split(*original);
    check(now.others == before.others, "every other member keeps its value and order");
    check(
        now.sync_position == (before.sync_position ? *before.sync_position : before.others.size()),
        "\"sync\" keeps its position, or is appended");
    check(home_entries() == std::vector<std::string>{"settings.json"},
          "an object is saved without a copy or temporary file");
  } else {
    check(now.others.empty(), "a file without an object is replaced by \"sync\" alone");
    if (bytes.empty()) {
      check(home_entries() == std::vector<std::string>{"settings.json"},
            "an empty file is replaced without a copy");
    } else {
      check(read_bytes(bad) == std::string(bytes), "settings.json.bad holds the original bytes");
      check(home_entries() == std::vector<std::string>{"settings.json", "settings.json.bad"},
            "nothing but settings.json and its copy is left");
    }
  }

  check(zem::settings_store::load_sync_settings() == saved, "a load returns the saved record");
  // A saved file is a fixed point of load and save.
  fs::remove(bad, ignored);
  check(!zem::settings_store::save_sync_settings(saved), "a second save succeeds");
  check(read_bytes(file) == text, "saving the same record again writes the same text");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // tmpfs where there is one: every save flushes to disk.
  std::error_code ec;
  fs::path root =
      fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  // A directory of this run's own, also when several fuzzing jobs run.
  std::random_device random;
  for (int attempt = 0; g_base.empty() && attempt < 100; ++attempt) {
    fs::path candidate = root / ("zem-fuzz-settings-" + std::to_string(random()));
    if (fs::create_directory(candidate, ec)) g_base = std::move(candidate);
  }
  if (g_base.empty()) fail("cannot create the fuzz home");
  g_home = g_base / "home";
  fs::create_directories(g_home, ec);
  if (ec) fail("cannot create the fuzz home");
  if (zem::platform::set_env("ZEM_HOME", zem::platform::path_to_utf8_lossy(g_home))) {
    fail("cannot set ZEM_HOME");
  }
  std::atexit(remove_base);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    fail("no exception escapes a load or a save");
  }
  return 0;
}
