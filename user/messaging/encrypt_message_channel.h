#pragma once
// A channel decorator that encrypts the content of every outgoing message and
// decrypts every incoming one (see message_encryptor.h for the form). It
// passes messages unchanged until configure() is given {"encrypt": true}
// and it was built with the mode "AES-256-CBC"; then it encrypts for good.
// Over a split channel, a message is encrypted whole before it is cut.
//
// A message that cannot be encrypted is not sent; one that cannot be
// decrypted is not delivered. Either is logged and reported once, as an error
// of type `format`. Every decryption failure is reported with the same text,
// so a reader of the errors cannot tell a bad padding from any other fault.

#include <memory>
#include <string>

#include "user/messaging/message_channel_decorator.h"
#include "user/messaging/message_encryptor.h"

namespace messaging {

// The error text of every message that could not be decrypted.
inline constexpr char kDecryptionFailed[] = "cannot decrypt message content";

class encrypt_message_channel : public message_channel_decorator {
 public:
  // `mode` and `keyText` come from the session's "encryptionMode" and
  // "symmetricKey".
  encrypt_message_channel(std::shared_ptr<presence_channel> inner, const std::string& mode,
                          const std::string& keyText);

  subscription subscribe(const std::string& topic, const message_callback& callback) override;
  void publish(const message& m) override;
  void configure(const Json::Value& options) override;

 private:
  std::shared_ptr<message_encryptor> encryptor_;
  std::shared_ptr<message_decryptor> decryptor_;
  const std::string mode_;
};

}  // namespace messaging
