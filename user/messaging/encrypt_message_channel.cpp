/*
 * Encrypts what is published and decrypts what is received, passing both through the inner
 * channel. A std::exception in either transform becomes a format error on the inner channel, and
 * that message is dropped. The constructor only stores the mode; configure hands it to both
 * transformers.
 */
#include "user/messaging/encrypt_message_channel.h"

#include <exception>
#include <utility>

#include "foundation/format/secret_masker.h"

namespace messaging {

encrypt_message_channel::encrypt_message_channel(std::shared_ptr<presence_channel> inner,
                                                 const std::string& mode,
                                                 const std::string& keyText)
    : message_channel_decorator(std::move(inner)),
      encryptor_(std::make_shared<message_encryptor>(keyText)),
      decryptor_(std::make_shared<message_decryptor>(keyText)),
      mode_(mode) {
  logger_ = logger::getLogger("encrypt_message_channel");
}

void encrypt_message_channel::configure(const Json::Value& options) {
  // Only a real boolean true passes: the text "true", the number 1 or a missing key leaves the
  // mode unset.
  if (!options.isObject() || !options["encrypt"].isBool() || !options["encrypt"].asBool()) return;
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("message encryption enabled");
  encryptor_->setMode(mode_);
  decryptor_->setMode(mode_);
}

void encrypt_message_channel::publish(const message& m) {
  try {
    inner()->publish(encryptor_->transform(m));
  } catch (const std::exception& e) {
    const std::string text = secrets::maskJsonText(e.what());
    if (logger_->isEnabled(logger::ERROR)) logger_->error("message encryption failed: ", text);
    inner()->reportError({format, text});
  }
}

subscription encrypt_message_channel::subscribe(const std::string& topic,
                                                const message_callback& callback) {
  // The wrapper runs on the inner channel's delivery thread and must not
  // reach this object, which may go before the inner channel does.
  auto decryptor = decryptor_;
  auto log = logger_;
  // A strong pointer would close a cycle, with the inner channel holding the callback and the
  // callback holding the channel, so neither would be freed.
  std::weak_ptr<presence_channel> weakInner = inner();
  return inner()->subscribe(topic, [decryptor, log, weakInner, callback](const message& m) {
    message plain;
    try {
      plain = decryptor->transform(m);
    } catch (const std::exception& e) {
      if (log->isEnabled(logger::ERROR)) {
        log->error("decrypting message failed: ", secrets::maskJsonText(e.what()));
      }
      if (auto inner = weakInner.lock()) inner->reportError({format, kDecryptionFailed});
      return;
    }
    // Called outside the try, so an exception from the subscriber is not reported as a decryption
    // failure.
    callback(plain);
  });
}

}  // namespace messaging
