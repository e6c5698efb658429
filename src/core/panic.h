// Failures ("panics"): the exception type that carries a message and the stack where it was
// raised, stack trace text, and the record a task boundary receives.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace qs::core {

// The calling thread's stack as text, one frame a line ("#N  function+0xoff (module+0xoff)"),
// innermost first, skipping this function and `skip` more frames. Symbol names need the
// executable linked with -rdynamic, which linking qs_core arranges; module offsets can be
// resolved with addr2line.
std::string StackTrace(int skip = 0);

// Thrown for a failure that should end (or restart) the current task. Captures the stack at
// construction, so the boundary can report where it happened.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  const std::string& Stack() const noexcept { return stack_; }

 private:
  std::string message_;
  std::string stack_;
};

// A failure caught at a task boundary.
struct Failure {
  std::string task;   // name of the task it escaped from
  std::string what;   // the failure value as text
  std::string stack;  // where it was raised for a Panic, else where it was caught
  std::exception_ptr exception;
};

// Describes the exception being handled; call it only inside a catch block.
Failure CurrentFailure(std::string_view task);

// The text of an exception: what() for std::exception, else "unknown exception".
std::string ExceptionText(const std::exception_ptr& e);

}  // namespace qs::core
