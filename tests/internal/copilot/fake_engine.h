// A scripted stand-in for the AI engine as the copilot sees it: each call
// takes the next reply and is recorded with its prompts.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/copilot/copilot.h"

namespace nabix::copilot::testing {

struct CopilotCall {
  std::string caller, system_prompt, user_prompt;
  size_t images = 0;
};

class FakeCopilotEngine : public AIEngine {
 public:
  bool enabled = true;
  // Run around each call, outside the fake's lock, with the call's context:
  // `before` first, `after` once the reply is taken (the moment between the
  // model's answer and what the caller does with it).
  std::function<void(const ctx::Context&)> before, after;

  // The next reply: an object, or a failure.
  void Reply(nlohmann::json object) {
    std::lock_guard lock(mu_);
    replies_.emplace_back(std::move(object));
  }
  void Fail(std::string message) {
    std::lock_guard lock(mu_);
    replies_.emplace_back(errors::New(std::move(message)));
  }

  std::vector<CopilotCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<nlohmann::json> GenerateJSON(const ctx::Context& ctx, std::string_view caller,
                                      std::string_view system_prompt,
                                      std::string_view user_prompt) override {
    return GenerateMultimodalJSON(ctx, caller, system_prompt, user_prompt, {});
  }
  Result<nlohmann::json> GenerateMultimodalJSON(
      const ctx::Context& ctx, std::string_view caller, std::string_view system_prompt,
      std::string_view user_prompt, const std::vector<models::AIImage>& images) override {
    if (before) before(ctx);
    Result<nlohmann::json> next = Take(ctx, caller, system_prompt, user_prompt, images.size());
    if (after) after(ctx);
    return next;
  }
  bool IsEnabled() const override { return enabled; }

 private:
  Result<nlohmann::json> Take(const ctx::Context& ctx, std::string_view caller,
                              std::string_view system_prompt, std::string_view user_prompt,
                              size_t images) {
    std::lock_guard lock(mu_);
    calls_.push_back(
        {std::string(caller), std::string(system_prompt), std::string(user_prompt), images});
    if (Error err = ctx.Err()) return err;
    if (replies_.empty()) return errors::New("fake engine: no reply scripted");
    Result<nlohmann::json> next = std::move(replies_.front());
    replies_.pop_front();
    return next;
  }

  mutable std::mutex mu_;
  std::deque<Result<nlohmann::json>> replies_;
  std::vector<CopilotCall> calls_;
};

}  // namespace nabix::copilot::testing
