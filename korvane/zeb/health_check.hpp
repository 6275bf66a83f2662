#pragma once
// What keeps the local probe away from a server that the daemon itself has stopped or not yet
// started: one per process, made with the settings at start-up and shared by every copy of them,
// the probe loop's among them.

#include <atomic>
#include <memory>
#include <mutex>

namespace korvane::zeb {

struct HealthCheck {
  // Held by ZebConfig::start and ZebConfig::stop for their whole run and by the probe loop for
  // each probe, so that a probe never overlaps a start or a stop.
  std::mutex HEALTH_CHECK_GUARD;
  // Set while the daemon has the server stopped or not yet started (so it starts set): the
  // probe loop skips its probes meanwhile. ZebConfig::stop sets it, ZebConfig::start clears it
  // once zeb_ctl has run, and the start-up paths clear it after their status check. Changed by
  // start and stop under HEALTH_CHECK_GUARD, read by the probe loop under it.
  std::atomic<bool> DISABLE_HEALTH_CHECK{true};
};

// The settings' hold on their health check: each value made anew makes its own, its copies share
// it. It is no setting: settings compare equal whatever they hold.
class SharedHealthCheck {
 public:
  SharedHealthCheck() : check_(std::make_shared<HealthCheck>()) {}

  HealthCheck& operator*() const { return *check_; }
  HealthCheck* operator->() const { return check_.get(); }
  bool operator==(const SharedHealthCheck&) const { return true; }

 private:
  std::shared_ptr<HealthCheck> check_;
};

}  // namespace korvane::zeb
