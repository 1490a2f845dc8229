#pragma once
// A layer of a transfer chain holds itself for the length of one delivery on
// the transfer's delivery thread. If every other share went meanwhile, letting
// that share go there would destroy the transfer on the very thread its
// destructor joins; the share is let go on a thread of its own instead.

#include <memory>
#include <utility>

void releaseOffDeliveryThread(std::shared_ptr<void> share);

// A layer's share for one delivery, also when the delivery throws.
template <typename T>
class DeliveryShare {
 public:
  explicit DeliveryShare(const std::weak_ptr<T>& layer) : share_(layer.lock()) {}
  ~DeliveryShare() {
    if (share_) releaseOffDeliveryThread(std::move(share_));
  }
  DeliveryShare(const DeliveryShare&) = delete;
  DeliveryShare& operator=(const DeliveryShare&) = delete;

  explicit operator bool() const { return share_ != nullptr; }
  T& operator*() const { return *share_; }

 private:
  std::shared_ptr<T> share_;
};
