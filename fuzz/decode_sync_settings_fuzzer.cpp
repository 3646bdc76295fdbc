// decode_sync_settings on any JSON text the settings reader accepts: it must
// not throw, and every record it accepts must come back unchanged through
// its encoded form and the file text of that form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings_store/json_reader.h"
#include "fuzz_check.h"
#include "zem/settings_store/sync_settings_json.h"

namespace {

using zem::fuzz::check;
using zem::fuzz::fail;
using zem::settings_store::SyncSettings;
using Json = nlohmann::ordered_json;

constexpr const char* kMemberNames[] = {"state",
                                        "remote_url",
                                        "last_prompted_ts",
                                        "remind_after_ts",
                                        "acked_ts",
                                        "consecutive_failures",
                                        "recovered_aborts",
                                        "last_failure_ts",
                                        "last_failure_reason",
                                        "next_retry_after_ts"};

void check_value(const Json& value) {
  auto decoded = zem::settings_store::decode_sync_settings(value);
  if (!decoded) return;
  const SyncSettings& record = decoded.value();

  const Json encoded = zem::settings_store::encode_sync_settings(record);
  check(encoded.is_object() && encoded.size() == std::size(kMemberNames),
        "the encoding is an object of ten members");
  std::size_t i = 0;
  for (const auto& [name, member] : encoded.items()) {
    check(name == kMemberNames[i++], "the encoding keeps the fixed member order");
  }

  auto again = zem::settings_store::decode_sync_settings(encoded);
  check(again.has_value(), "the encoding of a decoded record decodes");
  check(again.value() == record, "decode(encode(record)) == record");

  // What a save writes and a load reads back.
  std::string text;
  zem::settings_store::internal::render_json(encoded, 1, text);
  const std::optional<Json> reread = zem::settings_store::internal::read_json(text);
  check(reread.has_value() && *reread == encoded, "the written encoding reads back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::optional<Json> value = zem::settings_store::internal::read_json(text);
    if (!value) return 0;
    check_value(*value);
    // Whole settings documents in the corpus reach the decoder through their
    // "sync" member, as in a load.
    if (value->is_object()) {
      if (const auto sync = value->find("sync"); sync != value->end()) check_value(*sync);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    fail("no exception escapes reading, decoding or encoding");
  }
  return 0;
}
