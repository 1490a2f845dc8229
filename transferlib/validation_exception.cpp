/*
 * Keeps the message and, where one was given, the name of the property at fault; the constructor
 * taking a message alone leaves propertyName() empty.
 */
#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {

ValidationException::ValidationException(const std::string& propertyName,
                                         const std::string& message)
    : std::logic_error(message), message_(message), propertyName_(propertyName) {}

ValidationException::ValidationException(const std::string& message)
    : std::logic_error(message), message_(message) {}

ValidationException::~ValidationException() = default;

const char* ValidationException::what() const noexcept { return message_.c_str(); }

}  // namespace Brevanto::Dvt
