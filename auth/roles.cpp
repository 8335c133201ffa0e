/*
 * Backs the operator whitelist check and the operator audit log with two parameterised statements
 * on the shared pool. IsIPWhitelisted counts matching operator_ip_whitelist rows and turns any
 * count above zero into true. LogOperatorEvent serialises the details object, converts each text
 * parameter to valid UTF-8 and inserts one operator_events row. Both wrap database failures under
 * their own message prefixes.
 */
#include "auth/roles.h"

#include "platform/text/utf8.h"

namespace auth {

namespace {

constexpr std::string_view kWhitelistCountSQL =
    "\n\t\tSELECT COUNT(*)\n\t\tFROM operator_ip_whitelist\n"
    "\t\tWHERE operator_address = $1 AND ip_address = $2\n\t";
constexpr std::string_view kInsertEventSQL =
    "\n\t\tINSERT INTO operator_events (event_type, chain_id, operator_address, "
    "target_resource, action, details, ip_address, user_agent)\n"
    "\t\tVALUES ($1, $2, $3, $4, $5, $6, $7, $8)\n\t";

}  // namespace

std::shared_ptr<RoleManager> NewRoleManager(std::shared_ptr<platform::pg::Pool> db) {
  return std::make_shared<RoleManager>(std::move(db));
}

platform::Result<bool> RoleManager::IsIPWhitelisted(const platform::ContextPtr& ctx,
                                                    const std::string& operatorAddress,
                                                    const std::string& ipAddress) {
  auto rows = db_->QueryRow(ctx, kWhitelistCountSQL, {operatorAddress, ipAddress});
  int64_t count = 0;
  // A failed query and a failed read of the count column become one error, so both get the same
  // prefix; on success the count read here decides the result.
  platform::Error err = rows.ok() ? rows->At(0).Read(count) : rows.error();
  if (!err.ok()) return platform::Error::Wrapf("failed to check IP whitelist: ", err);
  return count > 0;
}

platform::Error RoleManager::LogOperatorEvent(const platform::ContextPtr& ctx, const std::string& eventType,
                                              std::optional<int64_t> chainID,
                                              const std::string& operatorAddress,
                                              const std::string& targetResource, const std::string& action,
                                              const platform::json::Object& details,
                                              const std::string& ipAddress, const std::string& userAgent) {
  // The database refuses text that is not UTF-8, and some values come from the caller (its
  // User-Agent above all): damaged bytes are stored as U+FFFD so that the row is kept. The
  // JSON writer already repairs the strings of `details`.
  using platform::text::ToValidUTF8;
  platform::json::Writer detailsJson;
  detailsJson.Write(platform::json::Value(details));
  // A default-constructed Param stands for the NULL chain id that the header describes.
  platform::pg::Param chain = chainID ? platform::pg::Param(*chainID) : platform::pg::Param();
  // Parameters follow the $1..$8 order of kInsertEventSQL.
  auto done =
      db_->Exec(ctx, kInsertEventSQL,
                {ToValidUTF8(eventType), chain, ToValidUTF8(operatorAddress), ToValidUTF8(targetResource),
                 ToValidUTF8(action), detailsJson.str(), ToValidUTF8(ipAddress), ToValidUTF8(userAgent)});
  if (!done.ok()) return platform::Error::Wrapf("failed to log operator event: ", done.error());
  return {};
}

}  // namespace auth
