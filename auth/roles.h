#pragma once
// The operator area's guard and recorder: the per-operator network-address whitelist and
// the audit trail of admitted operator requests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/json/writer.h"
#include "platform/pg/pg.h"
#include "platform/result.h"

namespace auth {

class RoleManager {
 public:
  explicit RoleManager(std::shared_ptr<platform::pg::Pool> db) : db_(std::move(db)) {}

  // True when operator_ip_whitelist pairs the operator with the address (both compared
  // exactly). Fails with "failed to check IP whitelist: ..." when the database does.
  platform::Result<bool> IsIPWhitelisted(const platform::ContextPtr& ctx, const std::string& operatorAddress,
                                         const std::string& ipAddress);

  // Appends one operator_events row; `details` is stored as a JSON object and an absent
  // chain id as NULL. Texts are stored as UTF-8, each damaged byte as U+FFFD. Fails with
  // "failed to log operator event: ...".
  platform::Error LogOperatorEvent(const platform::ContextPtr& ctx, const std::string& eventType,
                                   std::optional<int64_t> chainID, const std::string& operatorAddress,
                                   const std::string& targetResource, const std::string& action,
                                   const platform::json::Object& details, const std::string& ipAddress,
                                   const std::string& userAgent);

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

std::shared_ptr<RoleManager> NewRoleManager(std::shared_ptr<platform::pg::Pool> db);

}  // namespace auth
