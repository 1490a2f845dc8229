#pragma once

#include <stdexcept>
#include <string>

namespace Brevanto::Dvt {

// A transfer property or server entry that cannot be used; names the property
// when the error is about one, so callers can point at the faulty setting.
class ValidationException : public std::logic_error {
 public:
  ValidationException(const std::string& propertyName, const std::string& message);
  explicit ValidationException(const std::string& message);
  ~ValidationException() override;

  const char* what() const noexcept override;
  const std::string& message() const { return message_; }
  const std::string& propertyName() const { return propertyName_; }

 private:
  std::string message_;
  std::string propertyName_;
};

}  // namespace Brevanto::Dvt
