// Typed program exit. Every "stop with status N" in skarn throws ExitRequest;
// the program entry catches it, runs the exit-time clean-up and returns N.
#pragma once

#include <exception>

namespace skarn {

class ExitRequest : public std::exception {
 public:
  explicit ExitRequest(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "skarn exit request"; }

 private:
  int status_;
};

}  // namespace skarn
