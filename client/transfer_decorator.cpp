/*
 * Refuses an empty transfer while the member is still being initialised, so target() can
 * dereference it without a check on each forwarded call.
 */
#include "client/transfer_decorator.h"

#include <stdexcept>
#include <utility>

namespace {
std::shared_ptr<Brevanto::Dvt::Transfer> checked(std::shared_ptr<Brevanto::Dvt::Transfer> inner) {
  if (!inner) throw std::invalid_argument("a transfer decorator needs a transfer to wrap");
  return inner;
}
}  // namespace

TransferDecorator::TransferDecorator(std::shared_ptr<Transfer> inner)
    : inner(checked(std::move(inner))) {}

TransferDecorator::~TransferDecorator() = default;
