/*
 * Holds the current runtime settings: Refresh swaps in the server's answer while Current hands out
 * copies.
 */
#include "runtime/config_manager.h"

#include <mutex>

namespace pellomira::runtime {

ConfigManager::ConfigManager(std::shared_ptr<const api::Client> client, Config initial,
                             UpdateFunc on_update)
    : client_(std::move(client)), on_update_(std::move(on_update)), current_(std::move(initial)) {}

Config ConfigManager::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

Error ConfigManager::Refresh(const Context& ctx) {
  auto answer = client_->GetRuntimeConfig(ctx);
  if (!answer.ok()) return answer.error();
  // Stored before the empty-answer check, so a server without the endpoint also counts as
  // refreshed for RefreshedWithin; a failed request does not.
  refreshed_at_.store(std::chrono::steady_clock::now());
  if (!answer->has_value()) return {};
  Config next = Config::FromResponse(**answer).WithDefaults();
  {
    std::unique_lock lock(mu_);
    if (next.ClientName.empty()) next.ClientName = current_.ClientName;
    current_ = next;
  }
  if (on_update_) on_update_(next);
  return {};
}

}  // namespace pellomira::runtime
