/*
 * Dispatches a track-2 address request on the segment after the address. The prefix is stripped,
 * the address is skipped, and the next segment picks one of three track2::Server handlers, which
 * get the whole request. Any other segment, or none, gets a JSON not_found error with status 404.
 */
#include "api/rest/track2_address.h"

#include <string_view>

#include "platform/json/writer.h"

namespace rest {

namespace {
constexpr std::string_view kTrack2AddressPrefix = "/api/v1/track2/address/";
}  // namespace

void handleTrack2Address(track2::Server& server, platform::http::ResponseWriter& w,
                         platform::http::Request& r) {
  std::string_view rest = r.path;
  if (rest.starts_with(kTrack2AddressPrefix)) rest.remove_prefix(kTrack2AddressPrefix.size());
  // The second segment ("" when there is none); the handler parses the path again itself.
  std::string_view sub;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    // For example, rest "0xab/txs/1" gives sub "txs", while "0xab" has no slash, so sub stays
    // empty.
    sub = rest.substr(slash + 1);
    sub = sub.substr(0, sub.find('/'));
  }
  if (sub == "txs") {
    server.HandleAddressTransactions(w, r);
  } else if (sub == "tokens") {
    server.HandleAddressTokens(w, r);
  } else if (sub == "internal-txs") {
    server.HandleInternalTransactions(w, r);
  } else {
    using platform::json::Object;
    platform::http::WriteJson(
        w, 404,
        platform::json::Encode(Object{{"error", Object{{"code", "not_found"}, {"message", "Not found"}}}}));
  }
}

}  // namespace rest
