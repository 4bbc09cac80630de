#pragma once
// A failure raised by a handler's step, carrying the description shown to the user.

#include <stdexcept>
#include <string>

namespace toolkit {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& description) : std::runtime_error(description) {}
    std::string Description() const { return what(); }
};

} // namespace toolkit
