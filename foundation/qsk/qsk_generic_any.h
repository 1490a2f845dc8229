#pragma once
// The type-erased slot store shared by the keyed and the broadcast signals.
// A signal keeps slots of different signatures side by side, so each slot is
// held in a generic_any (std::any: copying copies the slot) as a
// std::function<void(const V&...)> over the decayed argument types. A slot is
// read back only as the exact signature it was stored with; any other reading
// is refused with std::logic_error "Type is invalid" instead of calling the
// slot through the wrong type.

#include <any>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace bv::qsk {

using generic_any = std::any;

namespace detail {

// The stored form of a slot taking (V...): every argument as a const reference.
template <typename... V>
using stored_slot = std::function<void(const std::decay_t<V>&...)>;

// Slots take their arguments by value or by const reference: a delivery owns
// copies of the arguments and lends them out as const.
template <typename Arg>
inline constexpr bool slot_argument_ok =
    !std::is_rvalue_reference_v<Arg> &&
    (!std::is_lvalue_reference_v<Arg> || std::is_const_v<std::remove_reference_t<Arg>>);

template <typename R, typename... Args>
generic_any storeSlot(std::function<R(Args...)> slot) {
  static_assert((slot_argument_ok<Args> && ...),
                "signal slots take their arguments by value or by const reference");
  // An empty function stays empty in its stored form.
  return generic_any(stored_slot<Args...>(std::move(slot)));
}

// Any callable with one non-template call operator (a lambda, a function, a
// std::function); its signature is deduced as std::function deduces it.
template <typename F>
generic_any makeSlot(F&& slot) {
  return storeSlot(std::function(std::forward<F>(slot)));
}

template <typename... V>
const stored_slot<V...>& readSlot(const generic_any& held) {
  const auto* slot = std::any_cast<stored_slot<V...>>(&held);
  if (slot == nullptr) throw std::logic_error("Type is invalid");
  return *slot;
}

// One call of `slot` with its own copies of the arguments, to run now or later.
template <typename... V>
std::function<void()> makeDelivery(const generic_any& held, const V&... args) {
  return [slot = readSlot<V...>(held), copies = std::tuple<V...>(args...)] {
    std::apply(slot, copies);
  };
}

}  // namespace detail
}  // namespace bv::qsk
