// Pool settings from a key/value connection string ("host='db' port='5432' ...").
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "platform/pg/pg.h"

namespace platform::pg {
namespace {

// The only sslmode values accepted; any other value fails parsing here instead of at connect.
constexpr std::array<std::string_view, 6> kSSLModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};

Error configError(std::string_view why) {
  return Error::New("cannot parse connection string: " + std::string(why));
}

// The whole text must be digits and lie in 1..65535: "5432x" stops at 'x', and "" and "0" fail
// too.
bool validPort(std::string_view text) {
  unsigned long port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// libpq's syntax messages quote a piece of the input, which may be part of the password,
// so only their kind is reported.
Error syntaxError(std::string_view libpqMessage) {
  if (libpqMessage.find("invalid connection option") != std::string_view::npos) {
    return configError("unknown keyword");
  }
  if (libpqMessage.find("unterminated quoted string") != std::string_view::npos) {
    return configError("unterminated quoted string");
  }
  if (libpqMessage.find("missing \"=\"") != std::string_view::npos) {
    return configError("a keyword without \"=\"");
  }
  return configError("invalid keyword/value syntax");
}

}  // namespace

// libpq checks the syntax; the array it returns lists every keyword it knows, ending at a null
// keyword, with a null value for each one not given, so only the given settings are kept, in
// libpq's order.
Result<PoolConfig> ParseConfig(std::string_view connString) {
  std::string text(connString);
  char* message = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(text.c_str(), &message);
  if (!parsed) {
    Error err = syntaxError(message ? message : "");
    PQfreemem(message);
    return err;
  }
  // Frees the option array on every return below, the rejections included.
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(parsed, &PQconninfoFree);

  PoolConfig config;
  for (PQconninfoOption* o = parsed; o->keyword; ++o) {
    if (!o->val) continue;
    std::string_view key = o->keyword, value = o->val;
    if (key == "sslmode" && std::find(kSSLModes.begin(), kSSLModes.end(), value) == kSSLModes.end()) {
      return configError("sslmode is invalid (\"" + std::string(value) + "\")");
    }
    if (key == "port") {
      // Several hosts come with a comma-separated port each.
      for (size_t pos = 0;;) {
        size_t comma = value.find(',', pos);
        auto one = value.substr(pos, comma == std::string_view::npos ? value.npos : comma - pos);
        // The message quotes the whole port value rather than only the piece that failed.
        if (!validPort(one)) return configError("invalid port (\"" + std::string(value) + "\")");
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
      }
    }
    config.settings.emplace_back(std::string(key), std::string(value));
  }
  return config;
}

}  // namespace platform::pg
