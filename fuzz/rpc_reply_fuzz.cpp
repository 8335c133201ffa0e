// Node replies: decodeRPCResponse takes any bytes without harm; a reply it accepts encodes
// (as the cache stores it) to valid JSON that decodes again to the same JSON value, so a
// cached reply reads back as the reply first seen.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/track1/rpc_gateway.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/json_compare.h"
#include "platform/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reply = track1::decodeRPCResponse(body);
  if (!reply.ok()) {
    FUZZ_CHECK(!reply.error().Message().empty());
    return 0;
  }
  const std::string stored = track1::encodeRPCResponse(*reply);
  boost::system::error_code ec;
  const auto strict = boost::json::parse(boost::json::string_view(stored.data(), stored.size()), ec);
  FUZZ_CHECK(!ec && strict.is_object());

  const auto again = track1::decodeRPCResponse(stored);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->ID == reply->ID);
  FUZZ_CHECK(again->Error.has_value() == reply->Error.has_value());
  FUZZ_CHECK(again->Result.has_value() == reply->Result.has_value());
  // The same JSON value when read again and stored again.
  const std::string restored = track1::encodeRPCResponse(*again);
  const auto reparsed = boost::json::parse(boost::json::string_view(restored.data(), restored.size()), ec);
  FUZZ_CHECK(!ec && fuzzjson::Same(reparsed, strict, {}));
  return 0;
}
